// nvram scan and --scan: the NVRAM areas of a whole flash dump found by their headers, beside
// firmware volumes of code that are not NVRAM areas.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/tool_fixture.h"

namespace nvram_test {
namespace {

TEST_F(NvramToolTest, ScanFindsTheAreasOfAFlashDump) {
  // A 1 MiB dump: a firmware volume of code at 0, the NVRAM areas at 0x40000 and 0x60000.
  RunOk({"create", "dump.bin", "--size", "1M", "--main-offset", "0x40000", "--backup-offset", "0x60000"});
  RunOk({"set", "dump.bin", Var("A"), "--string", "a", "--main-offset", "0x40000", "--backup-offset", "0x60000"});
  ByteVec dump = ReadBytes(Path("dump.bin"));
  ByteVec code = AreaHeader(0x20000, 0xF0);
  std::copy(code.begin(), code.end(), dump.begin());
  for (size_t i = 96; i < 0x200; ++i) dump[i] = static_cast<uint8_t>(i * 7);  // FFS files, not records
  WriteBytes(Path("dump.bin"), dump);

  ToolResult scan = RunOk({"scan", "dump.bin"});
  EXPECT_TRUE(Contains(scan.out, "dump.bin: 0x100000 bytes, 2 NVRAM areas\n")) << scan.out;
  EXPECT_TRUE(Contains(scan.out, "area at 0x40000, 0x20000 bytes: state 0x1F (superseded by a rewrite), no records"))
      << scan.out;
  EXPECT_TRUE(Contains(scan.out, "area at 0x60000, 0x20000 bytes: state 0x0F (in use), holds records")) << scan.out;
  EXPECT_TRUE(Contains(scan.out, "layout: --main-offset 0x40000 --area-size 0x20000 --backup-offset 0x60000\n"))
      << scan.out;

  ToolResult list = RunOk({"list", "dump.bin", "--scan"});
  EXPECT_TRUE(Contains(list.out, "  A  0x00000007  1\n")) << list.out;
  EXPECT_TRUE(Contains(list.err, "--scan: main area at 0x40000, backup area at 0x60000")) << list.err;
  RunOk({"set", "dump.bin", "--scan", Var("B"), "--string", "b"});
  EXPECT_EQ(Names("dump.bin").size(), 0u) << "the default layout does not open the dump";
  EXPECT_EQ(RunOk({"get", "dump.bin", "--scan", Var("B")}).out, "b");

  WriteBytes(Path("blank.bin"), ByteVec(0x10000, 0xFF));
  ToolResult none = Run({"scan", "blank.bin"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_TRUE(Contains(none.out, "0 NVRAM areas")) << none.out;
  ToolResult refused = Run({"list", "dump.bin", "--scan", "--area-size", "0x10000"});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_TRUE(Contains(refused.err, "--scan and --area-size exclude each other")) << refused.err;
}

}  // namespace
}  // namespace nvram_test
