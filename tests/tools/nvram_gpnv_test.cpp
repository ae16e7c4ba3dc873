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
  EXPECT_TRUE(Contains(r.out, "0x20000    CAL1             dead            16         4")) << r.out;
  EXPECT_TRUE(Contains(r.out, "0x20010    MFG0             live            13         1")) << r.out;
  EXPECT_TRUE(Contains(r.out, "0x2001D    CAL1             live            14         2")) << r.out;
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

TEST_F(NvramGpnvTest, CheckReportsDamageUnfinishedWritesAndRecordsOutOfStep) {
  // Bytes put at Offset; with Marker, the collection marker is stored too (as a compaction cut
  // between its erase and its reprogramming leaves the image). Report is what check says,
  // Listing (when given) what gpnv says, GpnvExit its exit status.
  struct Case {
    const char* name;
    size_t offset;
    std::vector<uint8_t> bytes;
    const char* report;
    const char* listing;
    int gpnvExit;
    bool marker;
  };
  // A record of MFG1 after the last one (the free position 0x2002B), its State as a cut left it.
  const auto unfinished = [](uint8_t state) {
    return std::vector<uint8_t>{'G', 'P', 'N', 'V', 13, 0, state, 'M', 'F', 'G', '1', 0, 0x55};
  };
  const std::vector<Case> cases = {
      {"length below the header", kGpnv + 0x10 + 4, {3, 0}, "the record Length 0x3 is below the header",
       "damaged    0x20010", 1, false},
      {"length past the area", kGpnv + 0x10 + 4, {0xF1, 0xFF}, "reaches past the area", nullptr, 1, false},
      {"header cut in its Length", kGpnv + 0x2B, {'G', 'P', 'N', 'V'},
       "0x2002B  the record Length 0xFFFF reaches past the area: the driver counts the area as full from here (its "
       "State 0xFF is neither live nor dead: a header cut short leaves this)",
       "damaged    0x2002B", 1, false},
      {"bytes after the free position", kGpnv + 0x40, {0x00},
       "unfinished 0x20040  bytes that are not erased after the free position (an interrupted write): the driver "
       "counts the area as full and compacts it at its next write",
       "free position 0x2002B (the driver counts the area as full", 0, false},
      {"state never programmed", kGpnv + 0x2B, unfinished(0xFF),
       "unfinished 0x2002B  a record whose State 0xFF was never programmed: a write cut short; the driver never "
       "counts it, and its next compaction drops it",
       "0x2002B    MFG1             unfinished      13         1", 0, false},
      {"state torn", kGpnv + 0x2B, unfinished(0xFD), "a record whose State 0xFD is torn (neither live 1 nor dead 0)",
       "4 records; free position 0x20038", 0, false},
      {"write cut in the name", kGpnv + 0x2B, {'G', 'P', 'N', 'V', 13, 0, 0xFF, 'M', 'F'},
       "was never programmed and whose name stops without its terminator",
       "0x2002B    MF\\xFF\\xFF\\xFF\\xFF unfinished      13         0", 0, false},
      {"old value live again", kGpnv + 6, {1}, "CAL1: 2 live GPNV records", nullptr, 0, false},
      {"record value changed", kGpnv + 0x1D + 12, {0x07}, "CAL1: the variable (2 bytes) differs from the GPNV record",
       nullptr, 0, false},
      {"record gone dead", kGpnv + 0x10 + 6, {0}, "MFG0: the variable holds 1 byte, the GPNV area no record", nullptr, 0,
       false},
      {"compaction cut after its erase", kGpnv, std::vector<uint8_t>(0x10000, 0xFF),
       "unfinished VelkGpnvGarbage  the collection marker is stored: a compaction of the GPNV area did not finish; "
       "the driver mirrors the protected variables again at its next start",
       "unfinished VelkGpnvGarbage", 0, true},
  };
  const std::vector<uint8_t> clean = ReadBytes(Path("flash.bin"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> image = clean;
    for (size_t i = 0; i < c.bytes.size(); ++i) image[c.offset + i] = c.bytes[i];
    WriteBytes(Path("bad.bin"), image);
    if (c.marker) {
      RunOk(With({"set", "bad.bin", "VelkGpnvGarbage", "--guid", "607005d5-3f75-4b2e-98f0-85ba66797a3e", "--hex",
                  "79 13 20 a1"}));
      image = ReadBytes(Path("bad.bin"));
    }
    const ToolResult r = Run(With({"check", "bad.bin"}));
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_TRUE(Contains(r.out, c.report)) << r.out;
    EXPECT_TRUE(Contains(r.out, "in the GPNV area")) << r.out;
    const ToolResult listing = Run(With({"gpnv", "bad.bin"}));
    EXPECT_EQ(listing.exitCode, c.gpnvExit) << listing.out;
    if (c.listing != nullptr) {
      EXPECT_TRUE(Contains(listing.out, c.listing)) << listing.out;
    }
    EXPECT_EQ(ReadBytes(Path("bad.bin")), image) << "check and gpnv never write the image";
    if (c.marker) {
      // The next start of the whole driver mirrors the variables again and deletes the marker.
      RunOk(With({"boot", "bad.bin"}));
      EXPECT_TRUE(Contains(RunOk(With({"check", "bad.bin"})).out, "result: clean"));
    }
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
