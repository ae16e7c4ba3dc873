// The nvram tool, run as a program on image files: the whole workflow from create to check,
// refused requests, bad input, export and import, the JSON listing, the damage that check
// reports, the atomic replacement of the image, defaults served from a firmware volume, and
// other layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/tool_fixture.h"

namespace nvram_test {
namespace {

// --- the workflow ---------------------------------------------------------------------------

TEST_F(NvramToolTest, CreateSetListGetUpdateUntilReclaimInfoCheck) {
  // A new image starts out on the backup area, not the main one; kFirstHead and the damage cases
  // further down count on that.
  ToolResult created = RunOk({"create", kImage});
  EXPECT_TRUE(Contains(created.out, "in use:      the backup area")) << created.out;
  EXPECT_EQ(Image().size(), kImageSize);
  EXPECT_TRUE(Names().empty());

  // NUL, CR LF and 0xFF would be lost or changed if the data passed through text handling on its
  // way in or out.
  ByteVec setup = {0x00, 0xFF, 0x10, 0x00, 0x0D, 0x0A, 0xFF, 0x7F};
  WriteBytes(Path("setup.bin"), setup);
  RunOk({"set", kImage, "BootOrder", "--guid", "global", "--hex", "01 00 02 00"});
  RunOk({"set", kImage, Var("Counter"), "--string", "start"});
  RunOk({"set", kImage, "Setup", "--guid", "setup", "--file", "setup.bin", "--attributes", "NV,BS"});

  std::vector<ListedVariable> list = List();
  // ASSERT, because the entries are indexed below; they come in the order they were written.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].guid, kGlobal);
  EXPECT_EQ(list[0].name, "BootOrder");
  EXPECT_EQ(list[0].attributes, "0x00000007");
  EXPECT_EQ(list[0].size, 4u);
  EXPECT_EQ(list[1].name, "Counter");
  EXPECT_EQ(list[1].guid, kVendor);
  EXPECT_EQ(list[2].name, "Setup");
  EXPECT_EQ(list[2].guid, "ec87d643-eba4-4bb5-a1e5-3f3e36b20da9");
  EXPECT_EQ(list[2].attributes, "0x00000003");
  EXPECT_EQ(list[2].size, setup.size());

  EXPECT_EQ(Get("Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9"), setup) << "raw bytes to stdout";
  ToolResult hex = RunOk({"get", kImage, "BootOrder", "--guid", kGlobal, "--hex"});
  EXPECT_TRUE(Contains(hex.out, "attributes 0x00000007 (NV,BS,RT), 4 bytes")) << hex.out;
  EXPECT_TRUE(Contains(hex.out, "00000000  01 00 02 00")) << hex.out;
  RunOk({"get", kImage, Var("Counter"), "-o", "counter.bin"});
  EXPECT_EQ(ReadBytes(Path("counter.bin")), Text("start"));

  // Each update appends a data-only record; the area fills until the driver compacts it into the
  // other area.
  int updates = 0;
  // Kept outside the loop so that the value of the update that set off the reclaim can be compared
  // afterwards.
  std::string last;
  // The run that compacts says so on stderr, which ends the loop; the limit of 200 keeps a driver
  // that never compacts from looping forever.
  for (bool reclaimed = false; !reclaimed && updates < 200;) {
    ++updates;
    // The number and the changing letter make each value new. Writing the present value again
    // would save nothing, and the area would never fill.
    last = "value " + std::to_string(updates) + " " + std::string(3000, static_cast<char>('a' + updates % 26));
    ToolResult r = RunOk({"set", kImage, Var("Counter"), "--string", last});
    reclaimed = Contains(r.err, "reclaim");
    if (reclaimed) {
      // The backup area was in use, so the first reclaim has to move the records to the main area.
      EXPECT_TRUE(Contains(r.err, "the main area (0x0), which is now in use")) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
  // 131072 bytes divided by values of a little over 3000 is about 43, less what headers and other
  // records take, so a reclaim before the 31st update would come too early.
  EXPECT_GT(updates, 30) << "a 128 KiB area holds about 40 such values";
  EXPECT_LT(updates, 200) << "no reclaim happened";
  // The update that did not fit must survive the compaction that it caused.
  EXPECT_EQ(Get(Var("Counter")), Text(last));
  // Variables that were not being written have to be copied across as well.
  EXPECT_EQ(Get(Var("BootOrder", kGlobal)), Bytes("01000200"));
  EXPECT_EQ(Get("Setup-ec87d643-eba4-4bb5-a1e5-3f3e36b20da9"), setup);

  ToolResult info = RunOk({"info", kImage});
  EXPECT_TRUE(Contains(info.out, "in use: the main area (0x0)")) << info.out;
  // Flash programming only clears bits: the area in use has state 0xF0, and clearing one more bit
  // makes it 0xE0, superseded, with no erase.
  EXPECT_EQ(LinesWith(info.out, {"backup area at 0x20000", "stored state 0xE0", "superseded"}), 1u) << info.out;
  EXPECT_EQ(LinesWith(info.out, {"main area at 0x0", "stored state 0xF0", "[in use]"}), 1u) << info.out;
  EXPECT_TRUE(Contains(info.out, "maximum storage        131072 (0x20000)")) << info.out;
  EXPECT_TRUE(Contains(info.out, "maximum variable size  65509 (0xFFE5)")) << info.out;
  // This line belongs to the volatile store, whose 64 KiB differ from the 128 KiB of the flash
  // area above.
  EXPECT_TRUE(Contains(info.out, "maximum storage        65536 (0x10000)")) << "the volatile store\n" << info.out;
  EXPECT_TRUE(Contains(info.out, "variables: 3")) << info.out;

  ToolResult check = Run({"check", kImage});
  EXPECT_EQ(check.exitCode, 0) << check.out;
  EXPECT_EQ(LinesWith(check.out, {"main area at 0x0", "[would be loaded]"}), 1u) << check.out;
  // The old values of Counter stayed behind in the other area, and nothing was deleted, so only
  // the three variables count.
  EXPECT_TRUE(Contains(check.out, "3 variables, 0 deleted")) << check.out;
  EXPECT_TRUE(Contains(check.out, "read-only boot loads the main area (0x0) and enumerates 3 variables")) << check.out;
  EXPECT_TRUE(Contains(check.out, "result: clean")) << check.out;
}

TEST_F(NvramToolTest, DeleteRemovesTheVariableAndCheckCountsIt) {
  Create();
  Set(Var("Keep"), "k");
  Set(Var("Drop"), "d");
  // The name and the GUID are given apart here, while the later delete of the same variable uses
  // the joined form.
  RunOk({"delete", kImage, "Drop", "--guid", kVendor});
  EXPECT_EQ(Names(), std::vector<std::string>{"Keep"});
  ToolResult get = Run({"get", kImage, Var("Drop")});
  EXPECT_EQ(get.exitCode, 1);
  EXPECT_TRUE(Contains(get.err, "EFI_NOT_FOUND")) << get.err;
  ToolResult again = Run({"delete", kImage, Var("Drop")});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_TRUE(Contains(again.err, "EFI_NOT_FOUND")) << again.err;
  ToolResult check = RunOk({"check", kImage});
  // A delete only marks the record. It keeps its space in the area until a reclaim, so check still
  // counts two.
  EXPECT_TRUE(Contains(check.out, "2 records: 1 variable, 1 deleted")) << check.out;
  Set(Var("Drop"), "back");
  EXPECT_EQ(Get(Var("Drop")), Text("back")) << "a deleted variable can be created again";
}

TEST_F(NvramToolTest, BootRunsTheWholeDriverIntoRuntime) {
  Create();
  RunOk({"set", kImage, Var("Runtime"), "--string", "r", "--attributes", "NV,BS,RT"});
  // Without RT this variable has to disappear from view once the boot reaches runtime.
  RunOk({"set", kImage, Var("BootTimeOnly"), "--string", "b", "--attributes", "NV,BS"});
  // The variable given after the image is written after the change to runtime, in the operating
  // system's place.
  ToolResult boot = RunOk({"boot", kImage, Var("OsWritten"), "--string", "from the OS"});
  EXPECT_TRUE(Contains(boot.out, "image entry: EFI_SUCCESS")) << boot.out;
  EXPECT_TRUE(Contains(boot.out, "the old address is no longer mapped")) << boot.out;
  EXPECT_TRUE(Contains(boot.out, "runtime: SetVariable OsWritten")) << boot.out;
  // At runtime only variables with RUNTIME_ACCESS are listed.
  size_t runtime_list = boot.out.find("runtime: ");
  // If the text were missing, substr below would throw on npos, so the test stops here.
  ASSERT_NE(runtime_list, std::string::npos);
  // The search starts at the first runtime line, because the boot-time part of the output may name
  // the variable.
  EXPECT_FALSE(Contains(boot.out.substr(runtime_list), "BootTimeOnly")) << boot.out;
  EXPECT_TRUE(Contains(boot.out.substr(runtime_list), "HwErrRecSupport")) << boot.out;
  // What the boot and the operating system wrote persists in the image.
  EXPECT_EQ(Get(Var("OsWritten")), Text("from the OS"));
  std::vector<std::string> names = Names();
  // These two are written by the boot itself and not by the test, so the names are searched for
  // and not compared as a whole list.
  EXPECT_NE(std::find(names.begin(), names.end(), "MonotonicCounter"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "HwErrRecSupport"), names.end());
  EXPECT_EQ(Run({"check", kImage}).exitCode, 0);
}

// --- refused requests -------------------------------------------------------------------------

struct RefusalCase {
  const char *what;
  std::vector<std::string> args;
  // The EFI status name, looked for right behind a colon and a blank in the message.
  const char *status;
};

TEST_F(NvramToolTest, RefusedRequestsNameTheStatusAndLeaveTheImageUntouched) {
  Create();
  WriteBytes(Path("defaults.bin"), StoreBuilder(0x100).image());
  // StdDefaults has to exist for the delete in the first row to be refused as write protected;
  // otherwise that row would end in EFI_NOT_FOUND.
  RunOk({"set", kImage, "StdDefaults", "--guid", "defaults", "--file", "defaults.bin"});
  Set(Var("Present"), "p");
  // 70000 bytes are more than the 65509 that info gives as the largest variable, so no state of
  // the area could take them.
  WriteBytes(Path("huge.bin"), ByteVec(70000, 0x5A));
  // Each of these requests is well formed and reaches the driver, so the exit code is 1 and not
  // the 2 of bad input.
  const RefusalCase cases[] = {
      {"delete a defaults variable", {"delete", kImage, "StdDefaults", "--guid", "defaults"}, "EFI_WRITE_PROTECTED"},
      {"global variable with attributes it may not have",
       {"set", kImage, "BootOrder", "--guid", "global", "--hex", "0100", "--attributes", "NV,BS"},
       "EFI_INVALID_PARAMETER"},
      {"runtime access without boot service access",
       {"set", kImage, Var("Odd"), "--hex", "01", "--attributes", "NV,RT"},
       "EFI_INVALID_PARAMETER"},
      {"attributes that differ from the present ones",
       {"set", kImage, Var("Present"), "--hex", "01", "--attributes", "NV,BS"},
       "EFI_INVALID_PARAMETER"},
      {"delete a variable that does not exist", {"delete", kImage, Var("Absent")}, "EFI_NOT_FOUND"},
      {"data larger than a record", {"set", kImage, Var("Huge"), "--file", "huge.bin"}, "EFI_OUT_OF_RESOURCES"},
  };
  for (const RefusalCase &c : cases) {
    SCOPED_TRACE(c.what);
    const ByteVec before = Image();
    // Equal bytes alone would not show a needless save; a file written anew with the same content
    // has another inode.
    const ino_t inode = Inode(Path(kImage));
    ToolResult r = Run(c.args);
    EXPECT_EQ(r.exitCode, 1);
    ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
    EXPECT_TRUE(Contains(r.err, std::string(": ") + c.status)) << r.err;
    EXPECT_TRUE(Contains(r.err, "nothing written to flash.bin")) << r.err;
    EXPECT_EQ(Image(), before) << "the image changed";
    EXPECT_EQ(Inode(Path(kImage)), inode) << "the image was replaced";
  }
}

// --- bad input --------------------------------------------------------------------------------

struct BadInputCase {
  const char *what;
  std::vector<std::string> args;
  const char *explanation;  // part of the one line
};

// A layout whose areas do not start and end on 4 KiB erase pages is not power-safe: create
// refuses it (above), every other command warns and goes on, and info and check say so.
TEST_F(NvramToolTest, AnImageWithAreasOffTheErasePagesIsOpenedWithAWarning) {
  // The areas of an image made on page boundaries, moved by 0x800 bytes.
  RunOk({"create", "aligned.bin", "--area-size", "0x2000"});
  // Create lays out two adjacent areas of 0x2000 bytes, so the first 0x4000 bytes hold both.
  const ByteVec aligned = ReadBytes(Path("aligned.bin"));
  // 0x6000 bytes are six whole flash pages, so the file size gives no cause for complaint and only
  // the offsets do. The moved areas end at 0x4800, and the rest stays erased.
  ByteVec odd(0x6000, 0xFF);
  std::copy(aligned.begin(), aligned.begin() + 0x4000, odd.begin() + 0x800);
  WriteBytes(Path("odd.bin"), odd);
  // The backup area begins where the main one ends: 0x800 + 0x2000 = 0x2800.
  const std::vector<std::string> layout = {"--main-offset", "0x800", "--area-size", "0x2000", "--backup-offset",
                                           "0x2800"};
  // Takes the arguments by value and adds the layout flags behind them, so each call can pass a
  // fresh list.
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), layout.begin(), layout.end());
    return args;
  };
  ToolResult set = Run(with({"set", "odd.bin", Var("Keep"), "--string", "kept"}));
  EXPECT_EQ(set.exitCode, 0) << set.err;
  EXPECT_TRUE(Contains(set.err, "warning: main area at 0x800, backup area at 0x2800, area size 0x2000 (not on 4 KiB "
                                "erase pages: not power-safe)")) << set.err;
  ToolResult list = Run(with({"list", "odd.bin"}));
  EXPECT_EQ(list.exitCode, 0) << list.err;
  EXPECT_EQ(LinesWith(list.out, {"Keep"}), 1u) << list.out;
  // The warning must come once, and on stderr, so that a script reading the listing does not meet
  // it.
  EXPECT_EQ(list.ErrLines().size(), 1u) << list.err;
  EXPECT_TRUE(Contains(list.err, "warning")) << list.err;
  // These two report on the image, so the remark about the layout belongs in their output and does
  // not make them fail.
  for (const char *command : {"info", "check"}) {
    SCOPED_TRACE(command);
    ToolResult r = Run(with({command, "odd.bin"}));
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "area size 0x2000 (not on 4 KiB erase pages: not power-safe)")) << r.out;
  }
  const ByteVec bytes = ReadBytes(Path("odd.bin"));
  // The volume signature "_FVH" sits 40 bytes into the header; finding its first letter here shows
  // that the write kept to the moved layout.
  EXPECT_EQ(bytes[0x800 + 40], '_') << "the main area's header begins at 0x800";
}

TEST_F(NvramToolTest, BadInputGetsOneLineOfExplanation) {
  Create();
  Set(Var("Present"), "p");
  // 0x8000 bytes are whole pages but less than the default layout needs, so this file meets the
  // size check and not the page check.
  WriteBytes(Path("small.bin"), ByteVec(0x8000, 0xFF));
  // The right size with no header in it, so the refusal has to come from the content.
  WriteBytes(Path("zeros.bin"), ByteVec(kImageSize, 0x00));
  // 1000 bytes are not whole pages. The import row uses the same file for its name, which carries
  // no GUID.
  WriteBytes(Path("odd.bin"), ByteVec(1000, 0xFF));
  WriteBytes(Path("empty.bin"), {});
  // Each row has one mistake, so its message has to be about that one. For example, a backup
  // offset of 0x10000 lies inside the main area, which covers 0 to 0x1FFFF, and an area size of
  // 0x10000 contradicts the 0x20000 stored in the header.
  const BadInputCase cases[] = {
      {"malformed GUID", {"get", kImage, "Present", "--guid", "0123-4567"}, "malformed GUID \"0123-4567\""},
      {"GUID with a bad digit", {"get", kImage, "Present-0123456z-89ab-cdef-0123-456789abcdef"}, "needs a GUID"},
      {"unknown option", {"list", kImage, "--colour"}, "unknown option --colour for nvram list"},
      {"option without its value", {"get", kImage, "Present", "--guid"}, "option --guid needs a value"},
      {"unknown command", {"frobnicate", kImage}, "unknown command \"frobnicate\""},
      {"missing image argument", {"list"}, "too few arguments"},
      {"extra argument", {"list", kImage, "more"}, "unexpected argument \"more\""},
      {"no such image", {"list", "absent.bin"}, "no such image file: absent.bin"},
      {"image too small for the layout", {"list", "small.bin"}, "image too small for the layout"},
      {"image not a whole number of pages", {"list", "odd.bin"}, "not a whole number of 4 KiB flash pages"},
      {"empty image", {"info", "empty.bin"}, "is empty"},
      {"not an NVRAM image", {"list", "zeros.bin"}, "not an NVRAM image under this layout"},
      {"not an NVRAM image, for a write", {"set", "zeros.bin", Var("X"), "--hex", "01"}, "not an NVRAM image"},
      {"another layout's area size", {"list", kImage, "--area-size", "0x10000"}, "firmware volume length 0x20000"},
      {"another layout's main offset",
       {"list", kImage, "--main-offset", "0x1000", "--backup-offset", "none"},
       "not an NVRAM image"},
      {"areas that overlap", {"list", kImage, "--backup-offset", "0x10000"}, "overlap"},
      {"create with an offset off the erase pages", {"create", "new.bin", "--main-offset", "0x800"},
       "multiple of the 4 KiB flash page"},
      {"create with an area size off the erase pages", {"create", "new.bin", "--area-size", "0x2800"},
       "multiple of the 4 KiB flash page"},
      {"not a number", {"list", kImage, "--area-size", "big"}, "--area-size: not a number"},
      {"variable without a GUID", {"get", kImage, "Present"}, "needs a GUID"},
      {"set without data", {"set", kImage, Var("X")}, "no data"},
      {"two kinds of data", {"set", kImage, Var("X"), "--hex", "01", "--string", "a"}, "exclude each other"},
      {"odd hex digits", {"set", kImage, Var("X"), "--hex", "012"}, "odd number of digits"},
      {"not hex", {"set", kImage, Var("X"), "--hex", "0g"}, "not a hex string"},
      {"unknown attribute", {"set", kImage, Var("X"), "--hex", "01", "--attributes", "NV,XX"}, "unknown attribute"},
      {"volatile attributes", {"set", kImage, Var("X"), "--hex", "01", "--attributes", "BS,RT"}, "lack NV"},
      {"empty data", {"set", kImage, Var("X"), "--hex", ""}, "use nvram delete"},
      {"data file missing", {"set", kImage, Var("X"), "--file", "absent.bin"}, "cannot open absent.bin"},
      {"create over an existing file", {"create", kImage}, "exists; --force replaces it"},
      {"write with flash writes disabled", {"set", kImage, Var("X"), "--hex", "01", "--flags", "8"}, "no-flash-writes"},
      {"import of a file not named Name-GUID", {"import", kImage, "odd.bin"}, "needs a GUID"},
  };
  const ByteVec before = Image();
  for (const BadInputCase &c : cases) {
    SCOPED_TRACE(c.what);
    ToolResult r = Run(c.args);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
    // Position 0 as the only start makes rfind a test for a prefix.
    EXPECT_EQ(r.err.rfind("nvram: ", 0), 0u) << r.err;
    EXPECT_TRUE(Contains(r.err, c.explanation)) << r.err;
    // An error must leave nothing on stdout that a script could take for a result.
    EXPECT_EQ(r.out, "");
  }
  // Compared once after all rows, which covers the create over the existing file as well as the
  // writes.
  EXPECT_EQ(Image(), before);
}

TEST_F(NvramToolTest, HelpForEveryCommand) {
  for (const char *command : {"create", "list", "get", "set", "delete", "info", "check", "export", "import"}) {
    SCOPED_TRACE(command);
    ToolResult r = RunOk({command, "--help"});
    EXPECT_EQ(r.out.rfind(std::string("usage: nvram ") + command, 0), 0u) << r.out;
    // "help COMMAND" and "COMMAND --help" have to give the same text to the byte.
    EXPECT_EQ(RunOk({"help", command}).out, r.out);
  }
  // The blanks are the column padding of the table, so a change of its width shows up here.
  EXPECT_TRUE(Contains(RunOk({"help", "guids"}).out, std::string("global             ") + kGlobal));
  EXPECT_TRUE(Contains(RunOk({"help", "attributes"}).out, "TA  TIME_BASED_AUTHENTICATED_WRITE_ACCESS"));
  EXPECT_TRUE(Contains(RunOk({"--help"}).out, "Commands:"));
}

// --- names, GUIDs, attributes and data forms -----------------------------------------------

TEST_F(NvramToolTest, NamesGuidsAttributesAndDataForms) {
  Create();
  struct Form {
    std::vector<std::string> args;
    std::string variable;  // as get names it
    ByteVec data;
    // nullptr marks a form that parses but that the driver has to refuse; its data is then not
    // looked at.
    const char *attributes;
  };
  // Hex digits are bytes in the order written, so 0x0102 is stored as 01 02 and not as a
  // little-endian number. The rows also vary the case and braces of GUIDs, the separators between
  // attributes, and their long and short names.
  const Form forms[] = {
      {{"Timeout", "--guid", "EFI_GLOBAL_VARIABLE", "--hex", "0x0102"}, Var("Timeout", kGlobal), Bytes("0102"),
       "0x00000007"},
      {{"Lang", "--guid", "{8BE4DF61-93CA-11D2-AA0D-00E098032B8C}", "--string", "eng"}, Var("Lang", kGlobal),
       Text("eng"), "0x00000007"},
      {{"Boot0001", "--guid", "global", "--hex", "aa:bb", "--attributes", "NV,BS"}, Var("Boot0001", kGlobal), {},
       nullptr},
      {{"Other", "--guid", "security", "--hex", "aa bb"}, "Other-d719b2cb-3d3a-4596-a3bc-dad00e67656f", {}, nullptr},
      {{Var("C"), "--utf16", "hi", "--attributes", "EFI_VARIABLE_NON_VOLATILE|BOOTSERVICE_ACCESS"}, Var("C"),
       Bytes("6800 6900 0000"), "0x00000003"},
      {{Var("D"), "--hex", "01", "--attributes", "nv+bs+rt"}, Var("D"), Bytes("01"), "0x00000007"},
  };
  for (const Form &f : forms) {
    SCOPED_TRACE(f.variable);
    std::vector<std::string> args = {"set", kImage};
    args.insert(args.end(), f.args.begin(), f.args.end());
    ToolResult r = Run(args);
    if (f.attributes == nullptr) {
      // The attribute rules: Boot#### needs NV,BS,RT; only the database names live under the
      // image security database GUID.
      EXPECT_EQ(r.exitCode, 1) << r.err;
      EXPECT_TRUE(Contains(r.err, "EFI_INVALID_PARAMETER")) << r.err;
      // A refused variable does not exist, so there is nothing to read back.
      continue;
    }
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Get(f.variable), f.data);
    ToolResult hex = RunOk({"get", kImage, f.variable, "--hex"});
    EXPECT_TRUE(Contains(hex.out, std::string("attributes ") + f.attributes)) << hex.out;
  }
  RunOk({"set", kImage, Var("D"), "--hex", "02", "--append"});
  EXPECT_EQ(Get(Var("D")), Bytes("0102")) << "--append adds to the value; the attributes stay";
  // A new variable written without --attributes gets 0x7; C already exists with 0x3, and sending
  // 0x7 for it would be refused as a change of attributes.
  RunOk({"set", kImage, Var("C"), "--string", "new"});
  ToolResult c = RunOk({"get", kImage, Var("C"), "--hex"});
  EXPECT_TRUE(Contains(c.out, "attributes 0x00000003")) << "an update keeps the present attributes\n" << c.out;
}

// --- export and import ----------------------------------------------------------------------

TEST_F(NvramToolTest, ExportImportRoundTripInEfivarfsFormat) {
  Create();
  const std::u16string wideName = u"\u540D\u524D";  // stored as a UTF-16 name
  // The same two characters in UTF-8, as the command line and the file names carry them.
  const std::string wideUtf8 = "\xE5\x90\x8D\xE5\x89\x8D";
  WriteBytes(Path("binary.bin"), {0x00, 0xFF, 0x00, 0xFE});
  RunOk({"set", kImage, "BootOrder", "--guid", "global", "--hex", "0300"});
  RunOk({"set", kImage, Var("Binary"), "--file", "binary.bin", "--attributes", "NV,BS"});
  RunOk({"set", kImage, Var(wideUtf8), "--string", "wide"});

  ToolResult exported = RunOk({"export", kImage, "vars"});
  EXPECT_TRUE(Contains(exported.out, "exported 3 variables")) << exported.out;
  // An exported file is the attributes as four little-endian bytes, then the data with nothing
  // between them.
  EXPECT_EQ(ReadBytes(Path("vars") / Var("BootOrder", kGlobal)), Bytes("07000000 0300"));
  EXPECT_EQ(ReadBytes(Path("vars") / Var("Binary")), Bytes("03000000 00FF00FE"));
  EXPECT_EQ(ReadBytes(Path("vars") / Var(wideUtf8)), Concat({Bytes("07000000"), Text("wide")}));

  RunOk({"export", kImage, "one", Var("Binary")});
  std::vector<std::string> files;
  // Naming a variable limits the export to it, so the directory holds this one file.
  for (const auto &e : fs::directory_iterator(Path("one"))) files.push_back(e.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{Var("Binary")});

  // A volatile variable's file is skipped on import.
  WriteBytes(Path("vars") / Var("Volatile"), Bytes("06000000 01"));
  RunOk({"create", "copy.bin"});
  ToolResult imported = RunOk({"import", "copy.bin", "vars"});
  // The directory has four files, but the one with attributes 6 (BS,RT) lacks NV and has no place
  // in flash, so three are imported and the fourth is named as skipped.
  EXPECT_TRUE(Contains(imported.out, "imported 3 variables")) << imported.out;
  EXPECT_TRUE(Contains(imported.err, "skipped")) << imported.err;

  // An import follows the files and not the order of the original writes, so the rows are sorted
  // before the two images are compared. The list is taken by value and stays as it is.
  auto sorted = [](std::vector<ListedVariable> list) {
    std::vector<std::string> rows;
    for (const ListedVariable &v : list) rows.push_back(v.guid + " " + v.name + " " + v.attributes + " " + std::to_string(v.size));
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  EXPECT_EQ(sorted(List("copy.bin")), sorted(List(kImage)));
  ToolResult original = RunOk({"list", kImage, "--json"});
  ToolResult copy = RunOk({"list", "copy.bin", "--json"});
  // The rows above compare sizes only; these sets add the data itself, again without regard to
  // order.
  std::set<std::u16string> a, b;
  for (const JsonValue &v : JsonReader::Parse(original.out).array) a.insert(v.At("name").string + u"=" + v.At("data").string);
  for (const JsonValue &v : JsonReader::Parse(copy.out).array) b.insert(v.At("name").string + u"=" + v.At("data").string);
  EXPECT_EQ(a, b);
  // 77 69 64 65 is "wide" in hex. The check shows that the name outside ASCII came through both
  // steps and that the sets were not equal by being empty.
  EXPECT_EQ(a.count(wideName + u"=77696465"), 1u);

  // Either every file is imported or none: a refused one leaves the image as it was.
  fs::create_directories(Path("bad"));
  // This file would be accepted alone, so an import that saved file by file could leave A behind
  // in copy.bin.
  WriteBytes(Path("bad") / Var("A"), Bytes("07000000 01"));
  WriteBytes(Path("bad") / Var("BootOrder", kGlobal), Bytes("03000000 01"));  // attributes global forbids
  const ByteVec before = ReadBytes(Path("copy.bin"));
  ToolResult refused = Run({"import", "copy.bin", "bad"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_TRUE(Contains(refused.err, "EFI_INVALID_PARAMETER")) << refused.err;
  EXPECT_EQ(ReadBytes(Path("copy.bin")), before);
}

// --- JSON listing ---------------------------------------------------------------------------

TEST_F(NvramToolTest, JsonListingHasTheDocumentedShape) {
  Create();
  // An image without variables gives an empty array, which a JSON reader can still parse, and not
  // empty output.
  EXPECT_EQ(JsonReader::Parse(RunOk({"list", kImage, "--json"}).out).array.size(), 0u);
  // The quote and the backslash both have to be escaped in JSON; without that the document would
  // not parse or the name would change.
  const std::string awkward = "Quote\"Back\\slash";
  RunOk({"set", kImage, Var(awkward), "--hex", "00ff"});
  RunOk({"set", kImage, "Timeout", "--guid", "global", "--hex", "0500", "--attributes", "NV,BS,RT"});
  const JsonValue list = JsonReader::Parse(RunOk({"list", kImage, "--json"}).out);
  ASSERT_EQ(list.type, JsonValue::Type::Array);
  // ASSERT, since both entries are indexed below.
  ASSERT_EQ(list.array.size(), 2u);
  for (const JsonValue &v : list.array) {
    ASSERT_EQ(v.type, JsonValue::Type::Object);
    // The exact number of members is part of the format, so a new member needs a change here.
    EXPECT_EQ(v.object.size(), 6u);
    EXPECT_EQ(v.At("guid").type, JsonValue::Type::String);
    EXPECT_EQ(v.At("name").type, JsonValue::Type::String);
    EXPECT_EQ(v.At("attributes").type, JsonValue::Type::Number);
    EXPECT_EQ(v.At("attribute_names").type, JsonValue::Type::String);
    EXPECT_EQ(v.At("size").type, JsonValue::Type::Number);
    EXPECT_EQ(v.At("data").type, JsonValue::Type::String);
    // Two hex digits stand for each byte of data.
    EXPECT_EQ(v.At("data").string.size(), 2 * static_cast<size_t>(v.At("size").number));
  }
  EXPECT_EQ(list.array[0].At("name").string, u"Quote\"Back\\slash");
  EXPECT_EQ(list.array[0].At("guid").Ascii(), kVendor);
  EXPECT_EQ(list.array[0].At("data").Ascii(), "00ff");
  EXPECT_EQ(list.array[1].At("name").Ascii(), "Timeout");
  EXPECT_EQ(list.array[1].At("attributes").number, 7);
  EXPECT_EQ(list.array[1].At("attribute_names").Ascii(), "NV,BS,RT");
  EXPECT_EQ(list.array[1].At("data").Ascii(), HexOf(Get(Var("Timeout", kGlobal))));
}

// --- check ----------------------------------------------------------------------------------

// A damaged image and what check must say about it.
struct Damage {
  // The whole flash image; the loop writes it over the file before it runs check.
  ByteVec image;
  size_t offset;  // of the finding, from the start of the image
};

struct DamageCase {
  const char *what;
  // Gets the running test as an argument, because the lambdas capture nothing and need its Create,
  // Set and Image. It builds the state and returns it, and leaves writing the final image to the
  // loop.
  std::function<Damage(NvramToolTest &)> build;
  const char *kind;  // "damaged" or "unfinished"
  const char *text;  // part of the finding
  int exitCode;      // 1 when the loaded area is affected
  // nullopt leaves the names unchecked for a row, while an empty list would demand that none are
  // shown.
  std::optional<std::vector<std::string>> visible;  // the names list shows afterwards
};

// The head record of the first variable of a freshly created image.
constexpr size_t kFirstHead = kBackup + kFirstRecord;

// The size is a 16-bit little-endian number behind the four signature bytes and covers the whole
// record, so offset plus size is where the next record begins.
size_t RecordSizeAt(const ByteVec &image, size_t offset) { return ReadLe16(image, offset + 4); }

// Adds nothing to the fixture; it gives the tests of check a suite name to select them by.
class NvramToolCheckTest : public NvramToolTest {};

TEST_F(NvramToolCheckTest, ReportsDamageAndUnfinishedWritesWithoutChangingTheImage) {
  const DamageCase cases[] = {
      {"a record whose signature was never written",
       [](NvramToolTest &t) {
         t.Create();
         t.Set(Var("Alpha"), "a");
         ByteVec before = t.Image();
         t.Set(Var("Beta"), "bbbb");
         ByteVec after = t.Image();
         // Beta uses the same GUID as Alpha, so its slot in the GUID table is already filled and
         // the changed bytes run over the new record alone.
         size_t start = FirstDifference(before, after), end = LastDifference(before, after) + 1;
         ByteVec cut = before;
         // Copying from the fifth byte leaves the four signature bytes erased while size, name and
         // data are there, the state after a power cut just before the signature was written.
         std::copy(after.begin() + static_cast<ptrdiff_t>(start + 4), after.begin() + static_cast<ptrdiff_t>(end),
                   cut.begin() + static_cast<ptrdiff_t>(start + 4));
         return Damage{cut, start};
       },
       "unfinished", "signature was never written", 1, std::vector<std::string>{"Alpha"}},
      {"an update whose link was never programmed",
       [](NvramToolTest &t) {
         t.Create();
         t.Set(Var("Alpha"), "1");
         ByteVec before = t.Image();
         t.Set(Var("Alpha"), "2");
         ByteVec after = t.Image();
         ByteVec unlinked = after;
         // Bytes 6 to 8 of the head record hold the link to the newest value. Erasing them again
         // gives the state in which the new record is written but nothing points to it.
         for (size_t i = 6; i < 9; ++i) unlinked[kFirstHead + i] = 0xFF;
         size_t record = kFirstHead + RecordSizeAt(after, kFirstHead);
         // Shows that the link was the only change ahead of the new record, so the image is now
         // the old one plus an unlinked record.
         EXPECT_EQ(FirstDifference(before, unlinked), record);
         return Damage{unlinked, record};
       },
       "unfinished", "linked from no chain", 1, std::vector<std::string>{"Alpha"}},
      {"a record with a broken signature between two good ones",
       [](NvramToolTest &t) {
         t.Create();
         t.Set(Var("Alpha"), "a");
         t.Set(Var("Beta"), "b");
         t.Set(Var("Gamma"), "c");
         ByteVec image = t.Image();
         size_t beta = kFirstHead + RecordSizeAt(image, kFirstHead);
         // Only the last signature byte is changed. The size behind it still holds, so the walk
         // can step over Beta and reach Gamma.
         image[beta + 3] = 'X';
         return Damage{image, beta};
       },
       "damaged", "not a record", 1, std::vector<std::string>{"Alpha", "Gamma"}},
      {"a record whose size runs off the records",
       [](NvramToolTest &t) {
         t.Create();
         t.Set(Var("Alpha"), "a");
         t.Set(Var("Beta"), "b");
         ByteVec image = t.Image();
         size_t beta = kFirstHead + RecordSizeAt(image, kFirstHead);
         // A size of 0xFFFF leads past the last record. The walk has no way to find the next one,
         // so only what lies before Beta stays visible.
         image[beta + 4] = 0xFF;
         image[beta + 5] = 0xFF;
         return Damage{image, beta};
       },
       "damaged", "impossible size", 1, std::vector<std::string>{"Alpha"}},
      {"bytes programmed behind the last record",
       [](NvramToolTest &t) {
         t.Create();
         t.Set(Var("Alpha"), "a");
         ByteVec image = t.Image();
         // The 16 bytes skipped stay erased, so the stray byte is not at the place where the next
         // record would start.
         size_t behind = kFirstHead + RecordSizeAt(image, kFirstHead) + 16;
         image[behind] = 0x00;
         return Damage{image, behind};
       },
       "unfinished", "behind the last record are not erased", 1, std::vector<std::string>{"Alpha"}},
      {"a GUID index into an erased slot",
       [](NvramToolTest &t) {
         t.Create();
         t.Set(Var("Alpha"), "a");
         ByteVec image = t.Image();
         // The GUID table is filled from the end of the area, so its first slot, the one Alpha
         // refers to, is the last 16 bytes. The finding is reported at the record and not at the
         // slot.
         std::fill(image.begin() + kBackup + kAreaSize - 16, image.begin() + kBackup + kAreaSize, 0xFF);
         return Damage{image, kFirstHead};
       },
       "damaged", "erased GUID table slot", 1, std::nullopt},
      {"a checksummed record whose data changed",
       [](NvramToolTest &t) {
         // The area is built by hand so that one record can be given a checksum.
         StoreBuilder area(kAreaSize, 96);
         area.SetHeader(AreaHeader(kAreaSize, 0xF0));
         VariableOptions summed;
         summed.checksum = true;
         size_t alpha = area.AddVariable(u"Alpha", kVendorGuidA, Text("abc"), summed);
         area.AddVariable(u"Beta", kVendorGuidA, Text("b"));
         // One flipped bit turns the first data byte from 0x61 to 0x60, while the signature, the
         // size and the link still hold.
         area.image()[area.record(alpha).data_offset] ^= 0x01;
         ByteVec image(kImageSize, 0xFF);
         // The area goes to offset 0, the main area, and the backup stays erased. Offsets in the
         // builder are therefore offsets in the image too.
         std::copy(area.image().begin(), area.image().end(), image.begin());
         t.PutImage(image);
         return Damage{image, alpha};
       },
       "damaged", "checksum does not hold", 1, std::vector<std::string>{"Beta"}},
      {"damage in the area that is not loaded",
       [](NvramToolTest &t) {
         t.Create();
         t.Set(Var("Alpha"), "a");
         ByteVec image = t.Image();
         // Without kBackup this lies in the main area, which is not the one in use. Check has to
         // report it and still exit with 0.
         image[kFirstRecord + 8] = 0x00;
         return Damage{image, kFirstRecord + 8};
       },
       "unfinished", "not erased", 0, std::vector<std::string>{"Alpha"}},
  };
  for (const DamageCase &c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Create refuses an existing file, so the image of the row before has to go. The error code
    // keeps a missing file from throwing.
    fs::remove(Path(kImage), ec);
    Damage d = c.build(*this);
    PutImage(d.image);
    const ino_t inode = Inode(Path(kImage));
    ToolResult r = Run({"check", kImage});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    // Exactly one line may carry the finding. The two blanks behind the offset end the match, so
    // 0x60 does not match 0x600.
    EXPECT_EQ(LinesWith(r.out, {c.kind, Hex(d.offset) + "  ", c.text}), 1u) << "expected " << c.kind << " at "
                                                                             << Hex(d.offset) << "\n"
                                                                             << r.out;
    EXPECT_TRUE(Contains(r.out, c.exitCode == 0 ? "result: clean" : " in the area that is loaded")) << r.out;
    EXPECT_EQ(Image(), d.image) << "check changed the image";
    EXPECT_EQ(Inode(Path(kImage)), inode) << "check replaced the image";
    // The names are read through list, after the checks that the image is still as built.
    if (c.visible) {
      EXPECT_EQ(Names(), *c.visible);
    }
  }
}

// A variable whose data cannot be delimited (its extension claims more than the record holds)
// is enumerated by the driver but cannot be read: list shows every other variable and names
// this one with its status.
TEST_F(NvramToolCheckTest, ListShowsTheReadableVariablesAndNamesTheOthers) {
  StoreBuilder area(kAreaSize, 96);
  area.SetHeader(AreaHeader(kAreaSize, 0xF0));
  area.AddVariable(u"Alpha", kVendorGuidA, Text("a"));
  VariableOptions extended;
  extended.extension = true;
  size_t broken = area.AddVariable(u"Broken", kVendorGuidA, Text("b"), extended);
  const RecordInfo &info = area.record(broken);
  // The size of the extension is kept in the last two bytes of the record and counted back from
  // its end; 255 is more than this short record has.
  area.Write(info.offset + info.size - 2, Le16(0x00FF));  // ExtSize past the record's start
  area.AddVariable(u"Gamma", kVendorGuidA, Text("c"));
  ByteVec image(kImageSize, 0xFF);
  std::copy(area.image().begin(), area.image().end(), image.begin());
  PutImage(image);

  ToolResult r = Run({"list", kImage});
  EXPECT_EQ(r.exitCode, 1) << "the listing is incomplete";
  EXPECT_EQ(LinesWith(r.out, {"Alpha"}), 1u) << r.out;
  EXPECT_EQ(LinesWith(r.out, {"Gamma"}), 1u) << r.out;
  // The table on stdout must not show a half-read entry; the name goes to stderr with its status.
  EXPECT_EQ(LinesWith(r.out, {"Broken"}), 0u) << r.out;
  EXPECT_EQ(LinesWith(r.err, {"Broken-01234567-89ab-cdef-0123-456789abcdef", "EFI_ABORTED"}), 1u) << r.err;
  ToolResult json = Run({"list", kImage, "--json"});
  EXPECT_EQ(json.exitCode, 1);
  EXPECT_TRUE(Contains(json.out, "\"name\": \"Gamma\"")) << json.out;
  // In JSON the entry stays in place with a status, so a reader of the document alone can tell
  // that it is incomplete.
  EXPECT_TRUE(Contains(json.out, "\"name\": \"Broken\", \"status\": \"EFI_ABORTED\"")) << json.out;
}

TEST_F(NvramToolCheckTest, ValueOfAnUnlinkedUpdateStaysAndTheNextWriteRecovers) {
  Create();
  Set(Var("Alpha"), "1");
  Set(Var("Alpha"), "2");
  ByteVec image = Image();
  // The same cut as in the unlinked case above: the second value is in flash, but the head record
  // does not point to it.
  for (size_t i = 6; i < 9; ++i) image[kFirstHead + i] = 0xFF;
  PutImage(image);
  EXPECT_EQ(Get(Var("Alpha")), Text("1"));
  // The next write has to pass over the unlinked record, whose flash is no longer erased, and link
  // its own.
  Set(Var("Alpha"), "3");
  EXPECT_EQ(Get(Var("Alpha")), Text("3"));
}

TEST_F(NvramToolCheckTest, ImagesWithoutALoadableArea) {
  struct Case {
    const char *what;
    // Takes the test like the builders above so that the loop can call it the same way, though
    // these rows make their bytes without it.
    std::function<ByteVec(NvramToolTest &)> build;
    const char *says;
  };
  const Case cases[] = {
      {"all zeros", [](NvramToolTest &) { return ByteVec(kImageSize, 0x00); }, "no firmware volume signature"},
      {"erased", [](NvramToolTest &) { return ByteVec(kImageSize, 0xFF); }, "erased (no firmware volume header)"},
      {"a rewrite that never finished",
       [](NvramToolTest &) {
         ByteVec image(kImageSize, 0xFF);
         // State 0xFC has fewer bits cleared than the 0xF0 of an area in use, so the header is
         // valid but the rewrite never got to its end.
         ByteVec header = AreaHeader(kAreaSize, 0xFC);
         std::copy(header.begin(), header.end(), image.begin());
         return image;
       },
       "being rebuilt"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ByteVec image = c.build(*this);
    PutImage(image);
    ToolResult r = Run({"check", kImage});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.out, c.says)) << r.out;
    EXPECT_TRUE(Contains(r.out, "load: no valid area")) << r.out;
    EXPECT_TRUE(Contains(r.out, "result: no area can be loaded")) << r.out;
    EXPECT_EQ(Image(), image);
  }
}

// --- the image file -------------------------------------------------------------------------

TEST_F(NvramToolTest, WritesReplaceTheImageAtomicallyAndKeepItsPermissions) {
  Create();
  // Mode 0640 differs from what a new file usually gets, so the check below fails unless the mode
  // is carried over.
  fs::permissions(Path(kImage), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const ino_t before = Inode(Path(kImage));
  Set(Var("Alpha"), "a");
  EXPECT_NE(Inode(Path(kImage)), before) << "a new file was renamed over the old one";
  EXPECT_EQ(fs::status(Path(kImage)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The image must be the only entry, as a temporary file that was not renamed would stay beside
  // it.
  for (const auto &e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string(), kImage) << "left behind: " << e.path();
  }
  const ino_t unchanged = Inode(Path(kImage));
  Set(Var("Alpha"), "a");
  EXPECT_EQ(Inode(Path(kImage)), unchanged) << "writing the same value changes nothing, so nothing is saved";
  RunOk({"list", kImage});
  RunOk({"info", kImage});
  EXPECT_EQ(Inode(Path(kImage)), unchanged) << "reading never saves";
}

TEST_F(NvramToolTest, AnAreaNotYetAdoptedIsMarkedInUseByTheFirstWrite) {
  Create();
  Set(Var("Alpha"), "a");
  ByteVec image = Image();
  // The state is the last byte of the 96-byte header, hence 95.
  constexpr size_t kBackupState = kBackup + 95;
  ASSERT_EQ(image[kBackupState], 0xF0);
  // 0xF8 has bit 3 still set, the bit that the driver clears to reach 0xF0. Read with its bits
  // inverted it is 0x07, the figure in the message below.
  image[kBackupState] = 0xF8;  // as a flash programmer leaves an image it wrote
  PutImage(image);

  ToolResult check = RunOk({"check", kImage});
  EXPECT_TRUE(Contains(check.out, "load: the backup area, adopted and marked in use")) << check.out;
  EXPECT_EQ(Names(), std::vector<std::string>{"Alpha"});
  // Check and list may adopt the area in their own memory, but the file keeps 0xF8 until a command
  // writes.
  EXPECT_EQ(Image(), image) << "reading does not adopt";

  ToolResult set = RunOk({"set", kImage, Var("Beta"), "--string", "b"});
  EXPECT_TRUE(Contains(set.err, "not yet adopted (state 0x07); the driver marked it in use")) << set.err;
  EXPECT_EQ(Image()[kBackupState], 0xF0);
  EXPECT_EQ(Names(), (std::vector<std::string>{"Alpha", "Beta"}));
}

// --- defaults from a firmware volume --------------------------------------------------------

TEST_F(NvramToolTest, DefaultsFileServesDefaultsThroughTheStore) {
  // The firmware defaults file: a store image whose StdDefaults variable holds a defaults image.
  StoreBuilder defaults(0x1000);
  VariableOptions runtime;
  runtime.runtime = true;
  defaults.AddVariable(u"Timeout", kGlobalVariableGuid, Bytes("0500"), runtime);
  // The outer store is larger, since one of its variables has to hold the whole image of 0x1000
  // bytes along with its own record.
  StoreBuilder file(0x2000);
  file.AddVariable(u"StdDefaults", kDefaultsVariableGuid, defaults.image());
  WriteBytes(Path("defaults.fv"), file.image());

  RunOk({"create", kImage, "--defaults", "defaults.fv"});
  // Nobody wrote Timeout to the flash; it is listed because the driver looks into the defaults
  // image.
  EXPECT_EQ(Names(), (std::vector<std::string>{"StdDefaults", "Timeout"}));
  EXPECT_EQ(Get(Var("Timeout", kGlobal)), Bytes("0500")) << "read from the defaults store";
  RunOk({"set", kImage, Var("Timeout", kGlobal), "--hex", "0a00"});
  EXPECT_EQ(Get(Var("Timeout", kGlobal)), Bytes("0a00"));
  // The flash copy and the default share name and GUID, and listing both would show the variable
  // twice.
  EXPECT_EQ(Names(), (std::vector<std::string>{"StdDefaults", "Timeout"})) << "the default is hidden, not repeated";
  RunOk({"delete", kImage, Var("Timeout", kGlobal)});
  EXPECT_EQ(Get(Var("Timeout", kGlobal)), Bytes("0500")) << "a deleted variable returns to its default";
  ToolResult check = RunOk({"check", kImage});
  EXPECT_TRUE(Contains(check.out, "defaults image StdDefaults at")) << check.out;
}

// --- other layouts --------------------------------------------------------------------------

TEST_F(NvramToolTest, OtherLayouts) {
  struct LayoutCase {
    const char *what;
    std::vector<std::string> layout;
    // The flash has to reach to the end of its last area: 0x30000 + 0x8000 = 0x38000 in the second
    // row.
    size_t imageSize;
    // With no backup area the main one is in use from the start; otherwise a new image starts on
    // the backup.
    const char *inUse;
  };
  const LayoutCase cases[] = {
      {"one area without a backup", {"--area-size", "64K", "--backup-offset", "none"}, 0x10000, "the main area (0x0)"},
      {"areas inside a larger flash",
       {"--main-offset", "0x10000", "--area-size", "0x8000", "--backup-offset", "0x30000"},
       0x38000,
       "the backup area (0x30000)"},
  };
  for (const LayoutCase &c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Create would refuse the image that the row before left.
    fs::remove(Path(kImage), ec);
    // Each command needs the same layout flags, since the tool takes the layout from the command
    // line and not from the image.
    auto with = [&](std::vector<std::string> args) {
      args.insert(args.end(), c.layout.begin(), c.layout.end());
      return args;
    };
    RunOk(with({"create", kImage}));
    EXPECT_EQ(Image().size(), c.imageSize);
    RunOk(with({"set", kImage, Var("Alpha"), "--string", "a"}));
    EXPECT_EQ(RunOk(with({"get", kImage, Var("Alpha")})).out, "a");
    EXPECT_TRUE(Contains(RunOk(with({"info", kImage})).out, std::string("in use: ") + c.inUse));
    EXPECT_TRUE(Contains(RunOk(with({"check", kImage})).out, "result: clean"));
    // The default layout needs 0x40000 bytes, two areas of 0x20000, and both images are smaller.
    EXPECT_EQ(Run({"list", kImage}).exitCode, 2) << "the default layout does not fit";
  }
}

}  // namespace
}  // namespace nvram_test
