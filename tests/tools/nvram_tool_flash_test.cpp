// The flash as a whole: nvram scan and --scan find the NVRAM areas of a flash dump by their
// headers, beside firmware volumes of code; nvram info draws each area to scale.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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

// The figures of one region in the map: the bytes on its line.
uint64_t MapBytes(const std::string &out, const std::string &area, const std::string &region) {
  const size_t at = out.find(area);
  const size_t line = out.find(region, at);
  if (at == std::string::npos || line == std::string::npos) return UINT64_MAX;
  return std::stoull(out.substr(line + region.size()));
}

TEST_F(NvramToolTest, InfoDrawsEachAreaToScale) {
  Create();
  for (int i = 0; i < 6; ++i) RunOk({"set", kImage, Var("Big"), "--hex", HexOf(ByteVec(3000, static_cast<uint8_t>(i)))});
  Set(Var("Small"), "s");
  ToolResult info = RunOk({"info", kImage});
  EXPECT_TRUE(Contains(info.out, "flash map (one character is about 2048 bytes):\n")) << info.out;
  EXPECT_TRUE(Contains(info.out, "  main area at 0x0 (superseded by a rewrite):\n  [H......")) << info.out;
  const std::string backup = "backup area at 0x20000 (in use, loaded):";
  ASSERT_TRUE(Contains(info.out, backup)) << info.out;
  const std::string bar = info.out.substr(info.out.find(backup) + backup.size() + 3, 66);
  EXPECT_EQ(bar.front(), '[');
  EXPECT_EQ(bar.back(), ']');
  // The head record keeps the name (and the first value), the last record the value in force; the
  // four values between are superseded.
  EXPECT_EQ(std::count(bar.begin(), bar.end(), 'x'), 6) << bar;
  EXPECT_EQ(std::count(bar.begin(), bar.end(), 'G'), 1) << bar;
  const uint64_t header = MapBytes(info.out, backup, "H header");
  const uint64_t live = MapBytes(info.out, backup, "# live records");
  const uint64_t dead = MapBytes(info.out, backup, "x superseded and deleted records");
  const uint64_t erased = MapBytes(info.out, backup, ". erased");
  const uint64_t guids = MapBytes(info.out, backup, "G GUID table");
  EXPECT_EQ(header, kFirstRecord);
  EXPECT_EQ(guids, 16u) << "one GUID slot";
  EXPECT_EQ(header + live + dead + erased + guids, kAreaSize);
  EXPECT_GT(dead, 4u * 3000);
  EXPECT_LT(live, 6100u);
}

}  // namespace
}  // namespace nvram_test
