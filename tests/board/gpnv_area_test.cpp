// The GPNV area on a 16 MiB board whose chip also holds the NVRAM areas: the start-up scan, the
// record search, the mirror of a protected variable (append, unchanged value, new value, deletion)
// and the compaction with its collection marker, each read back from the chip.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/gpnv_area.h"
#include "board/gpnv_format.h"
#include "flash/spi_flash_state.h"
#include "support/boot_fixture.h"
#include "support/store_builder.h"

namespace nvram_test {
namespace {

constexpr size_t kBoardFlash = 16u << 20;
constexpr uint64_t kGpnvOffset = 0x20000;  // 0xFF020000 on a 16 MiB part
const EFI_GUID kGarbageGuid = GPNV_GARBAGE_GUID_INIT;

class GpnvTest : public ::testing::Test {
 protected:
  explicit GpnvTest(std::vector<uint8_t> flash = std::vector<uint8_t>(kBoardFlash, 0xFF)) : boot_(std::move(flash)) {
    EXPECT_EQ(boot_.Load(), EFI_SUCCESS);
  }

  uint8_t* Area() { return boot_.device().MutableBytes().data() + kGpnvOffset; }
  uint64_t Free() const { return gGpnv.Area->Free - GPNV_AREA_BASE; }
  void Mirror(const std::u16string& name, const std::vector<uint8_t>& data) {
    GpnvMirrorVariable(name.c_str(), &kBoardGuid, 7, data.size(), data.empty() ? nullptr : data.data());
  }
  // The record at an area offset: (length, state, name, data).
  struct Record {
    uint16_t length;
    uint8_t state;
    std::string name;
    std::vector<uint8_t> data;
  };
  Record At(uint64_t offset) {
    const uint8_t* p = Area() + offset;
    Record r{static_cast<uint16_t>(p[4] | p[5] << 8), p[6], std::string(reinterpret_cast<const char*>(p + 7)), {}};
    const size_t dataAt = 7 + r.name.size() + 1;
    r.data.assign(p + dataAt, p + r.length);
    return r;
  }
  bool IsRecord(uint64_t offset) { return std::memcmp(Area() + offset, "GPNV", 4) == 0; }
  bool MarkerStored() { return boot_.Get(u"VelkGpnvGarbage", kGarbageGuid, nullptr) != EFI_NOT_FOUND; }

  static constexpr EFI_GUID kBoardGuid = {0x91B89306, 0x5BAC, 0x4AE0, {0xAA, 0xB3, 0x20, 0x7E, 0xC1, 0x2E, 0x98, 0x9B}};
  Boot boot_;
};

TEST_F(GpnvTest, AnErasedAreaIsEmptyAtStart) {
  ASSERT_NE(gGpnv.Area, nullptr);
  EXPECT_EQ(gGpnv.Area->Base, GPNV_AREA_BASE);
  EXPECT_EQ(gGpnv.Area->Size, GPNV_AREA_SIZE);
  EXPECT_EQ(Free(), 0u);
  EXPECT_EQ(GpnvFindRecord(gGpnv.SearchBase, u"MFG0"), 0u);
}

TEST_F(GpnvTest, AValueIsAppendedOnceAndANewValueSupersedesIt) {
  Mirror(u"MFG0", {1, 2, 3});
  ASSERT_TRUE(IsRecord(0));
  Record first = At(0);
  EXPECT_EQ(first.length, 7 + 5 + 3);
  EXPECT_EQ(first.state, 1);
  EXPECT_EQ(first.name, "MFG0");
  EXPECT_EQ(first.data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(Free(), 15u);

  Mirror(u"MFG0", {1, 2, 3});
  EXPECT_EQ(Free(), 15u) << "the same value is not written again";

  Mirror(u"MFG0", {9, 9});
  EXPECT_EQ(At(0).state, 0) << "the old record is dead";
  EXPECT_EQ(At(15).data, (std::vector<uint8_t>{9, 9}));
  EXPECT_EQ(Free(), 15u + 7 + 5 + 2);
  EXPECT_EQ(GpnvFindRecord(gGpnv.SearchBase, u"MFG0"), GPNV_AREA_BASE + 15);
}

TEST_F(GpnvTest, AChangeAfterACutBetweenAppendAndMarkingLeavesOnlyTheNewValueLive) {
  Mirror(u"MFG0", {1});
  const uint8_t cut = 2;  // appended, the power cut before the old record was marked dead
  ASSERT_EQ(GpnvWriteRecord(5, u"MFG0", 1, &cut), EFI_SUCCESS);
  Mirror(u"MFG0", {3});
  EXPECT_EQ(At(0).state, 0);
  EXPECT_EQ(At(13).state, 0) << "the cut's record is marked dead too";
  const uint64_t found = GpnvFindRecord(gGpnv.SearchBase, u"MFG0");
  ASSERT_EQ(found, GPNV_AREA_BASE + 26);
  EXPECT_EQ(At(26).data, (std::vector<uint8_t>{3}));
}

TEST_F(GpnvTest, DeletionMarksTheRecordDeadAndAbsentNamesChangeNothing) {
  Mirror(u"CAL3", {7});
  Mirror(u"CAL3", {});
  EXPECT_EQ(At(0).state, 0);
  EXPECT_FALSE(IsRecord(At(0).length)) << "nothing appended";
  const uint64_t free = Free();
  Mirror(u"CAL4", {});
  EXPECT_EQ(Free(), free);
  EXPECT_FALSE(IsRecord(free));
}

TEST_F(GpnvTest, AFullAreaIsCompactedToItsLiveRecordsAndTheMarkerRemoved) {
  const std::vector<uint8_t> big(4000, 0x5A);
  for (int i = 0; i < 16; ++i) Mirror(u"CAL1", std::vector<uint8_t>(4000, static_cast<uint8_t>(i)));
  Mirror(u"MFG0", {4, 4});
  ASSERT_GT(Free(), 0xF000u);
  Mirror(u"CAL2", big);  // does not fit: compaction, then the append
  EXPECT_EQ(At(0).name, "CAL1");
  EXPECT_EQ(At(0).state, 1);
  EXPECT_EQ(At(0).data, std::vector<uint8_t>(4000, 15)) << "only the live value of CAL1 is kept";
  EXPECT_EQ(At(At(0).length).name, "MFG0");
  const uint64_t cal2 = At(0).length + At(At(0).length).length;
  EXPECT_EQ(At(cal2).name, "CAL2");
  EXPECT_EQ(Free(), cal2 + 7 + 5 + 4000);
  EXPECT_FALSE(MarkerStored()) << "the marker goes once the area is written again";
}

TEST_F(GpnvTest, ARecordThatNeverFitsIsNotWrittenAndDoesNotLoop) {
  Mirror(u"MFG0", {1});
  Mirror(u"CA10", std::vector<uint8_t>(0xFFF0, 0x11));
  EXPECT_EQ(At(0).name, "MFG0");
  EXPECT_EQ(Free(), 7u + 5 + 1);
  EXPECT_FALSE(MarkerStored());
}

TEST_F(GpnvTest, AFailedEraseInTheCompactionLeavesTheMarker) {
  for (int i = 0; i < 16; ++i) Mirror(u"CAL1", std::vector<uint8_t>(4000, static_cast<uint8_t>(i)));
  ASSERT_NE(boot_.chip(), nullptr);
  boot_.chip()->FailErases(1000);
  Mirror(u"CAL2", std::vector<uint8_t>(4000, 1));
  EXPECT_TRUE(MarkerStored());
}

std::vector<uint8_t> BoardFlashWith(const std::vector<uint8_t>& area) {
  std::vector<uint8_t> flash(kBoardFlash, 0xFF);
  std::copy(area.begin(), area.end(), flash.begin() + kGpnvOffset);
  return flash;
}

class GpnvDamagedAreaTest : public GpnvTest {
 protected:
  GpnvDamagedAreaTest() : GpnvTest(BoardFlashWith({'G', 'P', 'N', 'V', 3, 0, 1})) {}
};

TEST_F(GpnvDamagedAreaTest, ARecordShorterThanItsHeaderEndsTheWalksAsAFullArea) {
  EXPECT_EQ(Free(), GPNV_AREA_SIZE);
  EXPECT_EQ(GpnvFindRecord(gGpnv.SearchBase, u"MFG0"), 0u);
  Mirror(u"MFG0", {1});  // compacts the area (nothing live before the damage), then appends
  EXPECT_EQ(At(0).name, "MFG0");
  EXPECT_EQ(Free(), 7u + 5 + 1);
}

TEST(GpnvSmallBoardTest, APartThatDoesNotShowTheAreaAtItsAddressIsNeverWritten) {
  Boot boot(std::vector<uint8_t>(0x40000, 0xFF));  // 256 KiB: 0xFF020000 would alias other flash
  ASSERT_EQ(boot.Load(), EFI_SUCCESS);
  const std::vector<uint8_t> before = boot.device().Frozen();
  const uint8_t data[2] = {1, 2};
  GpnvMirrorVariable(u"MFG0", nullptr, 7, sizeof data, data);
  EXPECT_EQ(boot.device().Frozen(), before);
}

}  // namespace
}  // namespace nvram_test
