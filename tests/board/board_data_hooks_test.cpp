// The board data hooks in whole boots on a 16 MiB board: the DmiArray size rule, the mirror
// table buffers, the protected list with its GPNV copies and the unlisted names, before and after
// ExitBootServices and the virtual address change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "board/board_data_hooks.h"
#include "board/gpnv_area.h"
#include "board/gpnv_format.h"
#include "sim/mirror_table.h"
#include "support/boot_fixture.h"
#include "support/gpnv_records.h"

namespace nvram_test {
namespace {

// Boots a simulated board, sets variables through the variable services and checks what the hooks
// do beyond storing them. The fixture installs a mirror table and loads the driver on fully erased
// flash; results are then read through the services, the table's buffers and the raw chip bytes.
// The runtime tests call ExitBootServices and then SetVirtualAddressMap, after which the GPNV copy
// must still follow while the table's buffers stay as they were. The platform's failure count
// shows whether a boot service was used too late.
constexpr EFI_GUID kDmiGuid = DMI_ARRAY_GUID_INIT;
constexpr EFI_GUID kBoardGuid = BOARD_DATA_GUID_INIT;
constexpr EFI_GUID kBoardNvramGuid = BOARD_NVRAM_GUID_INIT;
// The UEFI bits non-volatile (1), boot service (2) and runtime (4); the tests also set these
// variables after ExitBootServices.
constexpr UINT32 kNvBsRt = 0x07;

bool AllFF(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; });
}

class BoardHooksTest : public ::testing::Test {
 protected:
  // EXPECT is used because gtest's ASSERT macros cannot return from a constructor; after a failed
  // load the test body still runs.
  BoardHooksTest() : boot_(std::vector<uint8_t>(kBoardFlashSize, 0xFF)) {
    table_.Install(boot_.platform());
    EXPECT_EQ(boot_.Load(), EFI_SUCCESS);
  }
  // The data of the live GPNV record of Name, or none.
  std::optional<std::vector<uint8_t>> Gpnv(const char16_t* name) { return GpnvLiveValue(boot_.device().Bytes(), name); }

  Boot boot_;
  MirrorTable table_;
};

TEST_F(BoardHooksTest, DmiArrayKeepsItsSize) {
  // One byte to either side of the accepted 1280.
  for (size_t size : {1279u, 1281u}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(boot_.Set(u"DmiArray", kDmiGuid, kNvBsRt, std::vector<uint8_t>(size, 1)), EFI_WRITE_PROTECTED);
  }
  ASSERT_EQ(boot_.Set(u"DmiArray", kDmiGuid, kNvBsRt, std::vector<uint8_t>(1280, 2)), EFI_SUCCESS);
  EXPECT_EQ(boot_.Set(u"DmiArray", kDmiGuid, kNvBsRt, {}), EFI_WRITE_PROTECTED) << "it cannot be deleted";
  std::vector<uint8_t> value;
  // Read after the refused deletion, so this also shows that the refusal left the value whole.
  ASSERT_EQ(boot_.Get(u"DmiArray", kDmiGuid, &value), EFI_SUCCESS);
  EXPECT_EQ(value, std::vector<uint8_t>(1280, 2));
}

TEST_F(BoardHooksTest, MirroredVariablesFillTheirBuffers) {
  ASSERT_EQ(boot_.Set(u"CAL1", kBoardGuid, kNvBsRt, {1, 2, 3}), EFI_SUCCESS);
  EXPECT_EQ(table_.Buffer(0)[0], 1);
  EXPECT_EQ(table_.Buffer(0)[2], 3);
  // A short value is padded with 0xFF, so nothing of an earlier, longer value can remain behind
  // it.
  EXPECT_TRUE(AllFF(table_.Buffer(0).subspan(3)));
  ASSERT_EQ(boot_.Set(u"CAL1", kBoardGuid, kNvBsRt, std::vector<uint8_t>(600, 4)), EFI_SUCCESS);
  // Neither the start of the new value nor the old {1, 2, 3} may stay.
  EXPECT_TRUE(AllFF(table_.Buffer(0))) << "too large for the buffer";
  std::vector<uint8_t> value;
  EXPECT_EQ(boot_.Get(u"CAL1", kBoardGuid, &value), EFI_SUCCESS);
  EXPECT_EQ(value.size(), 600u) << "and stored as usual";

  // The limit belongs to the buffer: 1024 bytes fit here, while 600 were too many for CAL1's.
  ASSERT_EQ(boot_.Set(u"CA11", kBoardGuid, kNvBsRt, std::vector<uint8_t>(1024, 5)), EFI_SUCCESS);
  EXPECT_EQ(table_.Buffer(2)[1023], 5);
  ASSERT_EQ(boot_.Set(u"CA11", kBoardGuid, kNvBsRt, {}), EFI_SUCCESS);
  EXPECT_TRUE(AllFF(table_.Buffer(2))) << "a deletion empties the buffer";
  // The buffers start as zeros, so 0 means not written and 0xFF means emptied. The later tests
  // rely on this difference.
  EXPECT_TRUE(std::all_of(table_.Buffer(1).begin(), table_.Buffer(1).end(), [](uint8_t b) { return b == 0; }))
      << "CA10 untouched";
}

TEST_F(BoardHooksTest, ProtectedVariablesAreCopiedToTheGpnvAreaAndUnlistedOnesDropped) {
  ASSERT_EQ(boot_.Set(u"MFG0", kBoardGuid, kNvBsRt, {0xAA, 0xBB}), EFI_SUCCESS);
  EXPECT_EQ(Gpnv(u"MFG0"), (std::vector<uint8_t>{0xAA, 0xBB}));
  ASSERT_EQ(boot_.Set(u"nvram", kBoardNvramGuid, kNvBsRt, {0x01}), EFI_SUCCESS);
  EXPECT_EQ(Gpnv(u"nvram"), (std::vector<uint8_t>{0x01}));
  EXPECT_EQ(boot_.Get(u"nvram", kBoardNvramGuid, nullptr), EFI_SUCCESS) << "stored as well";

  // The name nvram was accepted above under the other GUID, so the hook must match name and GUID
  // together.
  for (const char16_t* name : {u"ZZZ9", u"nvram"}) {
    // The trace message goes to a narrow stream, which does not print char16_t text, hence the
    // narrow copies.
    SCOPED_TRACE(testing::Message() << (name[0] == u'Z' ? "ZZZ9" : "nvram"));
    EXPECT_EQ(boot_.Set(name, kBoardGuid, kNvBsRt, {7}), EFI_SUCCESS);
    EXPECT_EQ(boot_.Get(name, kBoardGuid, nullptr), EFI_NOT_FOUND) << "answered as written, nothing stored";
  }
  ASSERT_EQ(boot_.Set(u"MFG0", kBoardGuid, kNvBsRt, {}), EFI_SUCCESS);
  EXPECT_FALSE(Gpnv(u"MFG0"));
}

TEST_F(BoardHooksTest, AtRuntimeTheGpnvCopyFollowsAndTheMirrorTableIsLeftAlone) {
  // Written at boot time so that the runtime write has an older record to supersede.
  ASSERT_EQ(boot_.Set(u"CNFG", kBoardGuid, kNvBsRt, {1}), EFI_SUCCESS);
  ASSERT_EQ(boot_.platform().LoaderExitBootServices(), EFI_SUCCESS);
  ASSERT_EQ(boot_.platform().LoaderSetVirtualAddressMap(), EFI_SUCCESS);
  ASSERT_EQ(boot_.Set(u"CNFG", kBoardGuid, kNvBsRt, {2, 2}), EFI_SUCCESS);
  EXPECT_EQ(Gpnv(u"CNFG"), (std::vector<uint8_t>{2, 2})) << "through the flash library after the address change";
  ASSERT_EQ(boot_.Set(u"CAL1", kBoardGuid, kNvBsRt, {9}), EFI_SUCCESS);
  // This is CAL1's first write, so a 0 proves the buffer was left alone.
  EXPECT_EQ(table_.Buffer(0)[0], 0) << "the physical buffers are not touched at runtime";
  EXPECT_EQ(boot_.platform().Failures(), 0u) << "no boot service after ExitBootServices";
}

TEST_F(BoardHooksTest, AtRuntimeAFullAreaIsCompactedLikeAtBootTime) {
  ASSERT_EQ(boot_.Set(u"MFG0", kBoardGuid, kNvBsRt, {1, 2, 3}), EFI_SUCCESS);
  ASSERT_EQ(boot_.platform().LoaderExitBootServices(), EFI_SUCCESS);
  ASSERT_EQ(boot_.platform().LoaderSetVirtualAddressMap(), EFI_SUCCESS);
  // Sixteen values of 4000 bytes fill the area; the seventeenth and eighteenth need compactions.
  for (int i = 0; i < 18; ++i) {
    ASSERT_EQ(boot_.Set(u"CAL0", kBoardGuid, kNvBsRt, std::vector<uint8_t>(4000, static_cast<uint8_t>(i))),
              EFI_SUCCESS);
  }
  EXPECT_EQ(Gpnv(u"CAL0"), std::vector<uint8_t>(4000, 17));
  // MFG0 was not set again, so it is here because the compaction carried it over.
  EXPECT_EQ(Gpnv(u"MFG0"), (std::vector<uint8_t>{1, 2, 3}));
  // A record takes 7 header bytes, the name with its terminator and the data: 7 + 5 + 3 = 15 for
  // MFG0 and 7 + 5 + 4000 = 4012 for CAL0. The compaction keeps the sixteenth value, still live at
  // that moment, and the last two are appended behind it.
  EXPECT_EQ(gGpnv.Area->Free - gGpnv.Area->Base, 15u + 3 * 4012) << "MFG0, then the values since the compaction";
  EXPECT_EQ(boot_.Get(u"VelkGpnvGarbage", GPNV_GARBAGE_GUID_INIT, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(boot_.platform().Failures(), 0u) << "no boot service after ExitBootServices";
}

// Not built on the fixture, whose constructor installs a good table before the test body runs.
TEST(BoardHooksTableTest, ATableWithoutItsSignatureIsNotUsed) {
  Boot boot(std::vector<uint8_t>(kBoardFlashSize, 0xFF));
  MirrorTable table(0x00, 0x12345678);
  table.Install(boot.platform());
  ASSERT_EQ(boot.Load(), EFI_SUCCESS);
  ASSERT_EQ(boot.Set(u"CAL1", kBoardGuid, kNvBsRt, {1}), EFI_SUCCESS);
  EXPECT_EQ(table.Buffer(0)[0], 0);
  // The address stays 0, so the failed lookup is not remembered as a result.
  EXPECT_EQ(gBoardData.MirrorTable, 0u) << "tried again on the next request";
}

}  // namespace
}  // namespace nvram_test
