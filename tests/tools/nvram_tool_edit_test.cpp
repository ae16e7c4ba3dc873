// nvram edit: batches of writes from options and JSON documents, all or nothing; and the
// separate input and output images (-i IN -o OUT) of the commands that write.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tools/tool_fixture.h"

namespace nvram_test {
namespace {

// Runs the edit command as a program on image files and judges it by its exit code, its messages
// and what later get and list runs read back. Each test starts from an image made by Create(). A
// refused batch must leave the image bytes as they were, while an accepted one shows its values in
// the reads that follow. The last test gives set, delete, import and edit an output image of their
// own, where the input has to stay as it was unless both names mean the same file.
TEST_F(NvramToolTest, EditRunsEveryEditInOneReplacement) {
  Create();
  Set(Var("Old"), "old");
  Set(Var("Log"), "a");
  WriteBytes(Path("blob.bin"), Bytes("00ff"));
  // A replacement renamed over the image brings a new inode, so a changed number tells it from a
  // write into the old file.
  const ino_t before = Inode(Path(kImage));
  ToolResult r = RunOk({"edit", kImage, "--set", Var("Timeout", kGlobal) + "=0500", "--set",
                        Var("Text") + "=string:hi", "--set", Var("Wide") + "=utf16:A", "--set",
                        Var("Blob") + "=file:blob.bin", "--append", Var("Log") + "=string:b", "--delete", Var("Old")});
  EXPECT_EQ(r.out, "edited flash.bin: 4 set, 1 appended, 1 deleted\n");
  EXPECT_NE(Inode(Path(kImage)), before);
  std::vector<std::string> names = Names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Blob", "Log", "Text", "Timeout", "Wide"}));
  EXPECT_EQ(Get(Var("Timeout", kGlobal)), Bytes("0500"));
  EXPECT_EQ(Get(Var("Text")), Text("hi"));
  // "A" in UTF-16 is 41 00, and utf16: adds a 00 00 terminator, while string: stores the bare
  // text, which is why Log reads "ab" after the append.
  EXPECT_EQ(Get(Var("Wide")), Bytes("41000000"));
  EXPECT_EQ(Get(Var("Blob")), Bytes("00ff"));
  EXPECT_EQ(Get(Var("Log")), Text("ab"));
}

TEST_F(NvramToolTest, EditIsAllOrNothing) {
  Create();
  Set(Var("Keep"), "k");
  const ByteVec before = Image();
  struct Case {
    const char *what;
    std::vector<std::string> edits;
    // 1 when the driver refuses an edit, 2 when the request itself cannot be used.
    int exitCode;
    const char *says;
  };
  // The first row puts its refused edit last: a tool that saved after each edit would leave A in
  // the image and Keep gone.
  const Case cases[] = {
      {"the driver refuses the last edit",
       {"--set", Var("A") + "=01", "--delete", Var("Keep"), "--set", "BootOrder-" + std::string(kGlobal) + "=0100",
        "--attributes", "NV,BS"},
       1, "(set BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8c): EFI_INVALID_PARAMETER (the global variable BootOrder"},
      {"a delete of a variable that is not there", {"--set", Var("A") + "=01", "--delete", Var("Absent")}, 1,
       "EFI_NOT_FOUND"},
      {"bad data", {"--set", Var("A") + "=0g"}, 2, "not a hex string"},
      {"no data", {"--set", Var("A")}, 2, "give VARIABLE=DATA"},
      {"no edits", {}, 2, "no edits"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"edit", kImage};
    args.insert(args.end(), c.edits.begin(), c.edits.end());
    ToolResult r = Run(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_TRUE(Contains(r.err, c.says)) << r.err;
    // One snapshot serves every row, because no row may change the image for the next.
    EXPECT_EQ(Image(), before);
  }
}

TEST_F(NvramToolTest, EditTakesJsonDocumentsAndTheListingItself) {
  Create();
  // The edits differ in form: a missing op means set, the variable is one string or a name and a
  // guid, and the attributes are a number or names. The append needs the Note that the edit before
  // it sets, so edits have to run in document order.
  WriteBytes(Path("edits.json"), Text(R"({"edits": [
      {"name": "Timeout", "guid": "global", "data": "0300"},
      {"op": "set", "variable": "Note-01234567-89ab-cdef-0123-456789abcdef", "string": "n\u00e9", "attr": 3},
      {"op": "append", "name": "Note", "guid": "01234567-89ab-cdef-0123-456789abcdef", "data": "21"},
      {"name": "\u540d", "guid": "01234567-89ab-cdef-0123-456789abcdef", "attributes": "NV,BS,RT", "utf16": "x"}
    ]})"));
  RunOk({"edit", kImage, "--json", "edits.json"});
  EXPECT_EQ(Get(Var("Timeout", kGlobal)), Bytes("0300"));
  // n is 6e, U+00E9 is c3 a9 in UTF-8, and the append adds 21.
  EXPECT_EQ(Get(Var("Note")), Bytes("6ec3a921"));
  EXPECT_TRUE(Contains(RunOk({"get", kImage, Var("Note"), "--hex"}).out, "attributes 0x00000003"));
  EXPECT_EQ(Get(Var("\xE5\x90\x8D")), Bytes("78000000"));

  // The listing of one image, as the edits of another: a copy of every variable.
  ToolResult listed = RunOk({"list", kImage, "--json"});
  // The listing carries members such as size beside the data, so edit has to accept those and
  // still refuse a misspelt one like dta below.
  WriteBytes(Path("vars.json"), Text(listed.out));
  RunOk({"create", "copy.bin"});
  RunOk({"edit", "copy.bin", "--json", "vars.json"});
  EXPECT_EQ(RunOk({"list", "copy.bin", "--json"}).out, listed.out);

  const ByteVec before = Image();
  // Both document shapes appear here, a bare array and an object with "edits"; the messages count
  // edits from 1.
  const std::pair<const char *, const char *> bad[] = {
      {R"([{"name": "A", "guid": "global", "dta": "01"}])", "edit 1: unknown member \"dta\""},
      {R"([{"name": "A", "data": "01"}])", "edit 1: an edit names its variable"},
      {R"([{"op": "delete", "variable": "A-01234567-89ab-cdef-0123-456789abcdef", "data": "01"}])", "takes no data"},
      {R"({"edits": [1]})", "edit 1: an edit must be an object"},
      {R"([{"name": "A", "guid": "global", "data": "01"},])", "not valid JSON at byte"},
      {R"({"other": []})", "no \"edits\" or \"variables\" array"},
  };
  for (const auto &[document, says] : bad) {
    SCOPED_TRACE(document);
    WriteBytes(Path("bad.json"), Text(document));
    ToolResult r = Run({"edit", kImage, "--json", "bad.json"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(Contains(r.err, says)) << r.err;
  }
  EXPECT_EQ(Image(), before);
}

TEST_F(NvramToolTest, SeparateInputAndOutputImages) {
  Create();
  Set(Var("A"), "a");
  const ByteVec input = Image();
  const ino_t inode = Inode(Path(kImage));
  RunOk({"set", "-i", kImage, "-o", "out.bin", Var("B"), "--string", "b"});
  EXPECT_EQ(Image(), input) << "the input is only read";
  EXPECT_EQ(Inode(Path(kImage)), inode);
  EXPECT_EQ(Names("out.bin"), (std::vector<std::string>{"A", "B"}));
  RunOk({"delete", "out.bin", Var("A"), "--output", "out2.bin"});
  EXPECT_EQ(Names("out2.bin"), std::vector<std::string>{"B"});
  // Input and output are one file here, so the tool must have read the image before it replaces
  // it.
  RunOk({"edit", "-i", "out2.bin", "--set", Var("C") + "=01", "-o", "out2.bin"});
  EXPECT_EQ(Names("out2.bin"), (std::vector<std::string>{"B", "C"})) << "-o naming the input edits in place";
  fs::create_directory(Path("vars"));
  // The file holds the attributes as four little-endian bytes (7 is NV,BS,RT) and then the data
  // byte 01.
  WriteBytes(Path("vars") / Var("D"), Bytes("07000000 01"));
  RunOk({"import", kImage, "vars", "-o", "out3.bin"});
  // The input still holds only A, so B and C from the earlier outputs must not turn up.
  EXPECT_EQ(Names("out3.bin"), (std::vector<std::string>{"A", "D"}));
  EXPECT_EQ(RunOk({"get", "-i", "out3.bin", Var("D")}).out, "\x01");
  RunOk({"set", kImage, Var("A"), "--string", "a", "-o", "same.bin"});
  EXPECT_EQ(ReadBytes(Path("same.bin")), input) << "an unchanged image is written to the output too";
  // BootOrder without RT is refused by the driver, and the output file must then not come into
  // being at all.
  ToolResult refused = Run({"set", kImage, "-o", "never.bin", "BootOrder", "--guid", "global", "--hex", "01",
                            "--attributes", "NV,BS"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_TRUE(Contains(refused.err, "nothing written to never.bin")) << refused.err;
  EXPECT_FALSE(fs::exists(Path("never.bin")));
}

}  // namespace
}  // namespace nvram_test
