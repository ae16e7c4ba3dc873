// What the nvram tool says: which rule refused a write, a value too large for any variable, a
// write that would be a delete, deletions by import, exports that cannot be named, the help,
// the version, and the ways a variable and the layout flags are given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/tool_fixture.h"

namespace nvram_test {
namespace {

// Fixes the wording of the tool's answers: a refusal has to name the rule that was broken, and
// counts, deletions and failed exports have to be told exactly. The tests run a command, look for
// a phrase in its output and, where nothing may be written, check that the image or the output
// directory shows no trace. Others cover the help, the version, variables given with the GUID
// first, and names longer than usual in a boot. The GUID defined here is the one under which the
// HwErrRecX case tries its name.
constexpr char kHardwareError[] = "414e6bdd-e47b-47cc-b244-bb61020cf516";

// The unnamed namespace keeps this type apart from the RefusalCase in nvram_tool_test.cpp, which
// has no exit code of its own.
struct RefusalCase {
  const char *what;
  std::vector<std::string> args;
  // 1 for a refusal by the driver, 2 when the tool turns the request down as bad input.
  int exitCode;
  const char *says;
};

TEST_F(NvramToolTest, RefusalsSayWhichRuleRefused) {
  Create();
  Set(Var("Present"), "p");
  WriteBytes(Path("large.bin"), ByteVec(65600, 0x5A));
  // In the row for the large value, the name of 12 bytes is "Large" in UTF-16 with its terminator,
  // (5 + 1) * 2. With 65600 bytes of data it exceeds the 65509 bytes that the message gives as the
  // limit.
  const RefusalCase cases[] = {
      {"a global variable's attributes",
       {"set", kImage, "BootOrder", "--guid", "global", "--hex", "0100", "--attributes", "NV,BS"},
       1,
       "(the global variable BootOrder must have the attributes NV,BS,RT (0x7), not NV,BS (0x3))"},
      {"a Boot#### variable's attributes",
       {"set", kImage, "Boot0001", "--guid", "global", "--hex", "01", "--attributes", "NV,BS"},
       1,
       "(a Boot#### variable must have the attributes NV,BS,RT (0x7), not NV,BS (0x3))"},
      {"a Boot#### name without its hex digits",
       {"set", kImage, "Boot00G1", "--guid", "global", "--hex", "01"},
       1,
       "the name Boot00G1 is neither a global variable nor a Boot#### name"},
      {"a name UEFI does not define", {"set", kImage, "MyThing", "--guid", "global", "--hex", "01"}, 1,
       "MyThing is not a variable defined under the global GUID"},
      {"a hardware error record's name",
       {"set", kImage, "HwErrRecX", "--guid", kHardwareError, "--hex", "01", "--attributes", "NV,BS,RT,HR"},
       1,
       "a hardware error record (HR) is named HwErrRec#### (four hexadecimal digits), not HwErrRecX"},
      {"an attribute change of an existing variable",
       {"set", kImage, Var("Present"), "--hex", "01", "--attributes", "NV,BS"},
       1,
       "(the variable exists with the attributes NV,BS,RT (0x7); a write must give the same ones"},
      {"a value larger than any variable", {"set", kImage, Var("Large"), "--file", "large.bin"}, 1,
       "EFI_OUT_OF_RESOURCES (the value of 65600 bytes and the name of 12 bytes are larger than the largest variable "
       "the store takes now, 65509 bytes of name and data together)"},
      {"NV alone means delete", {"set", kImage, Var("New"), "--hex", "01", "--attributes", "NV"}, 2,
       "have no access bit (BS or RT), and SetVariable takes a write without them as a delete"},
      {"an undefined --flags bit", {"list", kImage, "--flags", "0x10"}, 2,
       "--flags 0x10: bits 0x10 are not defined"},
  };
  const ByteVec before = Image();
  for (const RefusalCase &c : cases) {
    SCOPED_TRACE(c.what);
    ToolResult r = Run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    // ASSERT, so that a refusal spread over several lines stops here, before the search for the
    // phrase.
    ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
    EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
  }
  EXPECT_EQ(Image(), before);
}

TEST_F(NvramToolTest, CountsOfOneAreSingular) {
  Create();
  RunOk({"set", kImage, Var("One"), "--hex", "01"});
  ToolResult r = RunOk({"get", kImage, Var("One"), "--hex"});
  // The line end belongs to the pattern; without it "1 bytes" would match too.
  EXPECT_TRUE(Contains(r.out, "(NV,BS,RT), 1 byte\n")) << r.out;
}

TEST_F(NvramToolTest, ImportOfAttributesAloneSaysDeleted) {
  Create();
  Set(Var("Gone"), "g");
  Set(Var("Kept"), "k");
  fs::create_directory(Path("vars"));
  // Four attribute bytes and no data make a write of length zero, which deletes the variable.
  WriteBytes(Path("vars") / Var("Gone"), Bytes("07000000"));
  WriteBytes(Path("vars") / Var("New"), Bytes("07000000 6e"));
  ToolResult r = RunOk({"import", kImage, "vars"});
  // The whole output is compared: the deletion has a line of its own and is not counted among the
  // imported.
  EXPECT_EQ(r.out, "deleted " + Var("Gone") + "\nimported 1 variable\n");
  EXPECT_EQ(Names(), (std::vector<std::string>{"Kept", "New"}));
  fs::remove(Path("vars") / Var("New"));
  WriteBytes(Path("vars") / Var("Kept"), Bytes("07000000"));
  // With nothing but a deletion, no "imported" line follows.
  EXPECT_EQ(RunOk({"import", kImage, "vars/" + Var("Kept")}).out, "deleted " + Var("Kept") + "\n");
}

TEST_F(NvramToolTest, ExportOfANameThatCannotBeAFileWritesNothing) {
  Create();
  Set(Var("Alpha"), "a");
  Set(Var("a/b"), "slash");
  // Alpha could be exported, so names have to be checked before the directory or the first file is
  // made.
  ToolResult r = Run({"export", kImage, "out"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(Contains(r.err, "variable a/b cannot be named as a file (a / or a leading dot); nothing exported"))
      << r.err;
  EXPECT_FALSE(fs::exists(Path("out"))) << "no partial export";
  // 300 characters, a dash and 36 characters of GUID make 337 bytes, more than a file name may
  // have.
  Set(Var(std::string(300, 'L')), "long");
  // With a/b gone, the length is the one obstacle left.
  RunOk({"delete", kImage, Var("a/b")});
  ToolResult longName = Run({"export", kImage, "out"});
  EXPECT_TRUE(Contains(longName.err, "longer than 255 bytes")) << longName.err;
  EXPECT_FALSE(fs::exists(Path("out")));
}

TEST_F(NvramToolTest, HelpListsEveryCommandAndVersion) {
  const std::string help = RunOk({"--help"}).out;
  for (const char *command : {"create", "list", "get", "set", "delete", "info", "check", "export", "import", "boot",
                              "help"}) {
    SCOPED_TRACE(command);
    // The line break and the two blanks tie the match to the start of an entry, so a command named
    // in running text does not count.
    EXPECT_TRUE(Contains(help, std::string("\n  ") + command + " ")) << help;
  }
  ToolResult version = RunOk({"--version"});
  EXPECT_EQ(version.out.rfind("nvram ", 0), 0u) << version.out;
  EXPECT_EQ(LinesWith(version.out, {"nvram"}), 1u);
}

TEST_F(NvramToolTest, VariablesInEfivarOrder) {
  Create();
  RunOk({"set", kImage, std::string(kVendor) + "-Efivar", "--string", "e"});
  EXPECT_EQ(Get(Var("Efivar")), Text("e"));
  // With a GUID at both ends the last one wins: the name is the global GUID followed by -Efivar,
  // under the vendor GUID, and no such variable exists.
  ToolResult both = Run({"get", kImage, std::string(kGlobal) + "-Efivar-" + kVendor});
  EXPECT_TRUE(Contains(both.err, std::string(": get ") + kGlobal + "-Efivar-" + kVendor + ": EFI_NOT_FOUND"))
      << "a name that ends in a GUID is read as Name-GUID first: " << both.err;
  ToolResult missing = Run({"get", kImage, std::string(kVendor) + "-Other"});
  EXPECT_EQ(missing.exitCode, 1);
  // The message puts the name first, whichever order the user gave.
  EXPECT_TRUE(Contains(missing.err, "Other-" + std::string(kVendor) + ": EFI_NOT_FOUND")) << missing.err;
}

TEST_F(NvramToolTest, BootEnumeratesNamesOfAnyLength) {
  Create();
  Set(Var("Short"), "s");
  // Reads the number behind "boot time: ", which is 11 characters long, and gives -1 when the text
  // is absent; the ASSERT_GT below catches that.
  auto bootTime = [](const std::string &out) {
    const size_t at = out.find("boot time: ");
    return at == std::string::npos ? -1 : std::stoi(out.substr(at + 11));
  };
  const int before = bootTime(RunOk({"boot", kImage}).out);
  ASSERT_GT(before, 0);
  // In UTF-16 with its terminator the name takes 1202 bytes, so an enumeration with a small fixed
  // buffer would stop short or miss it.
  const std::string longName(600, 'N');
  Set(Var(longName), "long");
  ToolResult boot = RunOk({"boot", kImage});
  EXPECT_EQ(bootTime(boot.out), before + 1) << boot.out;
  EXPECT_TRUE(Contains(boot.out, longName + "  0x00000007  4")) << "seen at runtime too";
}

}  // namespace
}  // namespace nvram_test
