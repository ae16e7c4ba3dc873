// The nvram tool and the board's GPNV area on a 16 MiB whole-chip image: gpnv lists the records
// the driver's board data hooks wrote, check reports damage and records out of step with the
// protected variables, and a set of an unlisted board data name says that nothing was stored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/tool_runner.h"

namespace nvram_test {
namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::string kBoardGuid = "91b89306-5bac-4ae0-aab3-207ec12e989b";
constexpr size_t kGpnv = 0x20000;  // 0xFF020000 in a 16 MiB image

class NvramGpnvTest : public ToolTest {
 protected:
  // The NVRAM areas clear of the GPNV area.
  std::vector<std::string> With(std::vector<std::string> args) const {
    for (const char* a : {"--main-offset", "0x40000", "--backup-offset", "0x60000"}) args.push_back(a);
    return args;
  }
  void SetUp() override {
    ToolTest::SetUp();
    RunOk(With({"create", "flash.bin", "--chip", "W25Q128"}));
    RunOk(With({"set", "flash.bin", "CAL1", "--guid", kBoardGuid, "--hex", "01 02 03 04"}));
    RunOk(With({"set", "flash.bin", "MFG0", "--guid", kBoardGuid, "--hex", "aa"}));
    RunOk(With({"set", "flash.bin", "CAL1", "--guid", kBoardGuid, "--hex", "05 06"}));
  }
};

TEST_F(NvramGpnvTest, GpnvListsTheRecordsTheHooksWroteAndTheFreePosition) {
  const ToolResult r = RunOk(With({"gpnv", "flash.bin"}));
  EXPECT_TRUE(Contains(r.out, "GPNV area at 0x20000, 0x10000 bytes\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "0x20000    CAL1             dead       16         4")) << r.out;
  EXPECT_TRUE(Contains(r.out, "0x20010    MFG0             live       13         1")) << r.out;
  EXPECT_TRUE(Contains(r.out, "0x2001D    CAL1             live       14         2")) << r.out;
  EXPECT_TRUE(Contains(r.out, "3 records; free position 0x2002B")) << r.out;
  EXPECT_TRUE(Contains(RunOk(With({"check", "flash.bin"})).out, "result: clean"));
}

TEST_F(NvramGpnvTest, TheDefaultLayoutCoversTheAreaAndASmallImageHasNone) {
  const ToolResult r = RunOk({"gpnv", "flash.bin"});
  EXPECT_TRUE(Contains(r.out, "not kept by the driver: it shares bytes with the backup NVRAM area")) << r.out;
  RunOk({"create", "small.bin"});
  const ToolResult small = Run({"gpnv", "small.bin"});
  EXPECT_EQ(small.exitCode, 2);
  EXPECT_TRUE(Contains(small.err, "smaller than 16 MiB")) << small.err;
}

TEST_F(NvramGpnvTest, CheckReportsDamageAndRecordsOutOfStep) {
  struct Case {
    const char* name;
    size_t offset;
    std::vector<uint8_t> bytes;
    const char* report;
  };
  const std::vector<Case> cases = {
      {"length below the header", kGpnv + 0x10 + 4, {3, 0}, "the record Length 0x3 is below the header"},
      {"length past the area", kGpnv + 0x10 + 4, {0xF1, 0xFF}, "reaches past the area"},
      {"bytes after the free position", kGpnv + 0x40, {0x00}, "unfinished 0x20040"},
      {"old value live again", kGpnv + 6, {1}, "CAL1: 2 live GPNV records"},
      {"record value changed", kGpnv + 0x1D + 12, {0x07}, "CAL1: the variable (2 bytes) differs from the GPNV record"},
      {"record gone dead", kGpnv + 0x10 + 6, {0}, "MFG0: the variable holds 1 byte, the GPNV area no record"},
  };
  const std::vector<uint8_t> clean = ReadBytes(Path("flash.bin"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> image = clean;
    for (size_t i = 0; i < c.bytes.size(); ++i) image[c.offset + i] = c.bytes[i];
    WriteBytes(Path("bad.bin"), image);
    const ToolResult r = Run(With({"check", "bad.bin"}));
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_TRUE(Contains(r.out, c.report)) << r.out;
    EXPECT_TRUE(Contains(r.out, "in the GPNV area")) << r.out;
  }
  // A protected variable written while the GPNV area was covered by the NVRAM areas has no record.
  RunOk({"create", "covered.bin", "--chip", "W25Q128"});
  RunOk({"set", "covered.bin", "CAL2", "--guid", kBoardGuid, "--hex", "01"});
  EXPECT_TRUE(Contains(RunOk({"check", "covered.bin"}).out, "not kept by the driver"));
}

TEST_F(NvramGpnvTest, AnUnlistedBoardDataNameSaysNothingWasStored) {
  const std::vector<uint8_t> before = ReadBytes(Path("flash.bin"));
  for (const std::vector<std::string>& args :
       {With({"set", "flash.bin", "ZZZZ", "--guid", kBoardGuid, "--hex", "01"}),
        With({"delete", "flash.bin", "ZZZZ", "--guid", kBoardGuid})}) {
    SCOPED_TRACE(Describe(args));
    const ToolResult r = Run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Contains(r.err, "nothing was")) << r.err;
    EXPECT_TRUE(Contains(r.err, "not one of its protected board variables")) << r.err;
  }
  EXPECT_EQ(ReadBytes(Path("flash.bin")), before);
  EXPECT_EQ(Run(With({"get", "flash.bin", "ZZZZ", "--guid", kBoardGuid})).exitCode, 1);
}

}  // namespace
}  // namespace nvram_test
