// The nvram tool's SPI flash part: the image is the content of a chip of the part table, named
// with --chip or chosen by the image's size, and info shows what the flash library identified.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/tool_runner.h"

namespace nvram_test {
namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class NvramChipTest : public ToolTest {};

TEST_F(NvramChipTest, InfoShowsTheIdentifiedPartOfTheDefaultChip) {
  RunOk({"create", "flash.bin"});
  const ToolResult r = RunOk({"info", "flash.bin"});
  EXPECT_TRUE(Contains(r.out, "SPI flash: Winbond 25X/Q Series (JEDEC EF 40 12), 0x40000 bytes, erase block 0x1000, "
                              "page programming"))
      << r.out;
}

TEST_F(NvramChipTest, ChipNamesAPartAndCreateTakesItsSize) {
  RunOk({"create", "flash.bin", "--chip", "SST25VF016B"});
  EXPECT_EQ(ReadBytes(Path("flash.bin")).size(), 2u << 20);
  ToolResult r = RunOk({"info", "flash.bin", "--chip", "BF2541"});
  EXPECT_TRUE(Contains(r.out, "SPI flash: SST 25VF Series (JEDEC BF 25 41), 0x200000 bytes, erase block 0x1000, byte "
                              "programming; chip model SST25VF016B"))
      << r.out;
  RunOk({"create", "unknown.bin", "--chip", "AT45DB041"});
  r = RunOk({"info", "unknown.bin", "--chip", "AT45DB041"});
  EXPECT_TRUE(Contains(r.out, "SPI flash: no part identified (chip model AT45DB041, JEDEC 1F 87 00)")) << r.out;
}

TEST_F(NvramChipTest, AChipThatIsNotThePartOfTheImageIsBadInput) {
  RunOk({"create", "flash.bin"});
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"info", "flash.bin", "--chip", "W25Q128"},
        std::vector<std::string>{"list", "flash.bin", "--chip", "NoSuchPart"}}) {
    SCOPED_TRACE(Describe(args));
    const ToolResult r = Run(args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.ErrLines().size(), 1u) << r.err;
  }
  const ToolResult help = RunOk({"help", "chips"});
  EXPECT_TRUE(Contains(help.out, "W25Q128       EF4018"));
}

}  // namespace
}  // namespace nvram_test
