// The GPNV area on a 16 MiB board whose chip also holds the NVRAM areas: the start-up scan, the
// record search, the mirror of a protected variable (append, unchanged value, new value, deletion)
// and the compaction with its collection marker, each read back from the chip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "board/board_data_hooks.h"
#include "board/gpnv_area.h"
#include "board/gpnv_format.h"
#include "flash/spi_flash_state.h"
#include "support/boot_fixture.h"
#include "support/gpnv_records.h"
#include "support/store_builder.h"

namespace nvram_test {
namespace {

// Checks the log of records that mirrors protected variables in flash, down to the offsets and
// bytes on the chip. The fixture's tests call the mirror function directly and parse the records
// it leaves. The recovery tests go through Set instead, because start-up can rebuild the area only
// from stored variables: they freeze the flash of a first boot, damage it where needed and load a
// second boot from it. A record is 7 header bytes, the narrow name with its terminator and the
// data, and most expected offsets are sums of these.
constexpr uint64_t kGpnvOffset = kGpnvOffsetIn16MiB;
const EFI_GUID kGarbageGuid = GPNV_GARBAGE_GUID_INIT;
constexpr EFI_GUID kBoardGuid = BOARD_DATA_GUID_INIT;
constexpr EFI_GUID kBoardNvramGuid = BOARD_NVRAM_GUID_INIT;

// The start-up scan runs inside Load, so a damaged area has to be in the flash image handed to the
// constructor; the derived fixtures below do that.
class GpnvTest : public ::testing::Test {
 protected:
  explicit GpnvTest(std::vector<uint8_t> flash = std::vector<uint8_t>(kBoardFlashSize, 0xFF)) : boot_(std::move(flash)) {
    EXPECT_EQ(boot_.Load(), EFI_SUCCESS);
  }

  uint8_t* Area() { return boot_.device().MutableBytes().data() + kGpnvOffset; }
  // The area's Free is a mapped address; taking off the base gives an offset numbered like the
  // argument of At. A full area gives GPNV_AREA_SIZE.
  uint64_t Free() const { return gGpnv.Area->Free - GPNV_AREA_BASE; }
  // Empty data means deletion and is passed as size 0 with a null pointer. No Set is involved, so
  // the test sees the mirror's work alone.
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
  // Meant for offsets where a record starts. The little-endian length at byte 4 covers the whole
  // record, so the data size is what remains after header and name: MFG0 with one byte has length
  // 13, and 13 - 7 - 5 = 1.
  Record At(uint64_t offset) {
    const uint8_t* p = Area() + offset;
    Record r{static_cast<uint16_t>(p[4] | p[5] << 8), p[6], std::string(reinterpret_cast<const char*>(p + 7)), {}};
    const size_t dataAt = 7 + r.name.size() + 1;
    r.data.assign(p + dataAt, p + r.length);
    return r;
  }
  bool IsRecord(uint64_t offset) { return std::memcmp(Area() + offset, "GPNV", 4) == 0; }
  // Anything but EFI_NOT_FOUND counts as stored, so an unexpected error fails the tests that want
  // the marker gone.
  bool MarkerStored() { return boot_.Get(u"VelkGpnvGarbage", kGarbageGuid, nullptr) != EFI_NOT_FOUND; }

  Boot boot_;
};

TEST_F(GpnvTest, AnErasedAreaIsEmptyAtStart) {
  ASSERT_NE(gGpnv.Area, nullptr);
  EXPECT_EQ(gGpnv.Area->Base, GPNV_AREA_BASE);
  EXPECT_EQ(gGpnv.Area->Size, GPNV_AREA_SIZE);
  EXPECT_EQ(Free(), 0u);
  // The search returns an address, and 0 when no live record has the name.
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
  // State goes from 1 to 0, which only clears a bit, so NOR flash can program it in place without
  // an erase.
  EXPECT_EQ(At(0).state, 0) << "the old record is dead";
  EXPECT_EQ(At(15).data, (std::vector<uint8_t>{9, 9}));
  // The new record takes 7 + 5 + 2 = 14 bytes behind the first 15, so Free moves to 29.
  EXPECT_EQ(Free(), 15u + 7 + 5 + 2);
  EXPECT_EQ(GpnvFindRecord(gGpnv.SearchBase, u"MFG0"), GPNV_AREA_BASE + 15);
}

TEST_F(GpnvTest, AChangeAfterACutBetweenAppendAndMarkingLeavesOnlyTheNewValueLive) {
  Mirror(u"MFG0", {1});
  const uint8_t cut = 2;  // appended, the power cut before the old record was marked dead
  // Writes a record without touching the older one, which leaves two live records of MFG0, at 0
  // and 13. The 5 is the size of the name with its terminator.
  ASSERT_EQ(GpnvWriteRecord(5, u"MFG0", 1, &cut), EFI_SUCCESS);
  Mirror(u"MFG0", {3});
  EXPECT_EQ(At(0).state, 0);
  EXPECT_EQ(At(13).state, 0) << "the cut's record is marked dead too";
  const uint64_t found = GpnvFindRecord(gGpnv.SearchBase, u"MFG0");
  // Three records of 13 bytes each: the two older ones, then the new one at 26.
  ASSERT_EQ(found, GPNV_AREA_BASE + 26);
  EXPECT_EQ(At(26).data, (std::vector<uint8_t>{3}));
}

TEST_F(GpnvTest, DeletionMarksTheRecordDeadAndAbsentNamesChangeNothing) {
  Mirror(u"CAL3", {7});
  Mirror(u"CAL3", {});
  EXPECT_EQ(At(0).state, 0);
  // The dead record still has its length, so this looks at the place where an append would have
  // gone.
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
  // Sixteen records of 4012 bytes and one of 14 make 64206, above 0xF000 (61440); this confirms
  // that the area is nearly full before CAL2 asks for 4012 more.
  ASSERT_GT(Free(), 0xF000u);
  Mirror(u"CAL2", big);  // does not fit: compaction, then the append
  EXPECT_EQ(At(0).name, "CAL1");
  EXPECT_EQ(At(0).state, 1);
  EXPECT_EQ(At(0).data, std::vector<uint8_t>(4000, 15)) << "only the live value of CAL1 is kept";
  EXPECT_EQ(At(At(0).length).name, "MFG0");
  // Live records keep their order when they move down: CAL1 at 0, MFG0 at 4012, CAL2 at 4012 + 14
  // = 4026, which puts Free at 8038.
  const uint64_t cal2 = At(0).length + At(At(0).length).length;
  EXPECT_EQ(At(cal2).name, "CAL2");
  EXPECT_EQ(Free(), cal2 + 7 + 5 + 4000);
  EXPECT_FALSE(MarkerStored()) << "the marker goes once the area is written again";
}

TEST_F(GpnvTest, ARecordThatNeverFitsIsNotWrittenAndDoesNotLoop) {
  Mirror(u"MFG0", {1});
  // This record needs 0xFFF0 + 12 bytes while MFG0's 13 must be kept, so compacting cannot make
  // room. The call has to give up and leave the live record in place.
  Mirror(u"CA10", std::vector<uint8_t>(0xFFF0, 0x11));
  EXPECT_EQ(At(0).name, "MFG0");
  EXPECT_EQ(Free(), 7u + 5 + 1);
  EXPECT_FALSE(MarkerStored());
}

TEST_F(GpnvTest, AFailedEraseInTheCompactionLeavesTheMarker) {
  for (int i = 0; i < 16; ++i) Mirror(u"CAL1", std::vector<uint8_t>(4000, static_cast<uint8_t>(i)));
  ASSERT_NE(boot_.chip(), nullptr);
  // The count is large so that repeated attempts fail as well.
  boot_.chip()->FailErases(1000);
  Mirror(u"CAL2", std::vector<uint8_t>(4000, 1));
  // The marker is what makes the next boot mirror the stored variables again, so it must outlive a
  // compaction that did not finish.
  EXPECT_TRUE(MarkerStored());
}

TEST(GpnvCutTest, ARecordIsInForceOnlyOnceItsStateIsProgrammedLast) {
  const uint8_t old[2] = {1, 2};
  const uint8_t data[3] = {7, 8, 9};
  std::vector<uint8_t> flash;
  {
    Boot boot(std::vector<uint8_t>(kBoardFlashSize, 0xFF));
    ASSERT_EQ(boot.Load(), EFI_SUCCESS);
    GpnvMirrorVariable(u"MFG0", nullptr, 7, sizeof old, old);
    // A first write of CAL2 cut once its header, name and data are in: its State is still erased.
    boot.device().CutPowerAfterBytes(6 + 5 + 3);
    GpnvMirrorVariable(u"CAL2", nullptr, 7, sizeof data, data);
    ASSERT_TRUE(boot.device().PowerCut());
    flash = boot.device().Frozen();
  }
  Boot next(flash);
  ASSERT_EQ(next.Load(), EFI_SUCCESS);
  EXPECT_EQ(GpnvFindRecord(gGpnv.SearchBase, u"CAL2"), 0u) << "an unfinished record is never a value";
  // MFG0 takes 7 + 5 + 2 = 14 bytes and the cut CAL2 record 7 + 5 + 3 = 15. Its length was already
  // programmed, so the scan can step over it although its State is still erased.
  EXPECT_EQ(gGpnv.Area->Free - GPNV_AREA_BASE, 14u + 15) << "the next record goes after it";
  EXPECT_EQ(GpnvFindRecord(gGpnv.SearchBase, u"MFG0"), GPNV_AREA_BASE);
}

TEST_F(GpnvTest, ANewValueThatDidNotGoInLeavesTheOldOneInForce) {
  Mirror(u"MFG0", {1, 2});
  boot_.chip()->FailPrograms(3);  // every attempt at the new record's header fails
  Mirror(u"MFG0", {3, 4});
  EXPECT_EQ(At(0).state, 1) << "the old record is not marked dead";
  EXPECT_EQ(GpnvFindRecord(gGpnv.SearchBase, u"MFG0"), GPNV_AREA_BASE);
  // The same value again, but the live record still holds {1, 2}, so it must not be skipped as
  // unchanged.
  Mirror(u"MFG0", {3, 4});
  const uint64_t found = GpnvFindRecord(gGpnv.SearchBase, u"MFG0");
  ASSERT_NE(found, 0u);
  EXPECT_EQ(At(found - GPNV_AREA_BASE).data, (std::vector<uint8_t>{3, 4})) << "the next write is found";
  EXPECT_EQ(At(0).state, 0);
}

TEST(GpnvRecoveryTest, AfterACompactionCutShortTheNextBootMirrorsTheStoredVariablesAgain) {
  const std::vector<uint8_t> cal1(300, 0x31);
  // What the cut compaction left of the area (MFG0 at 0, CAL1 at 15, nvram at 327).
  struct Case {
    const char* left;
    size_t erasedFrom;
    size_t erasedTo;
    bool failPrograms;  // the recovery's programs do not go in
  };
  // In the torn case CAL1 keeps its header, its name and 100 of its 300 data bytes. It still reads
  // as a live record of the right length, so finding the name is not enough: the recovery has to
  // end with the right data.
  const Case cases[] = {
      {"the area erased", 0, GPNV_AREA_SIZE, false},
      {"the first block erased, the others not", 0, 0x1000, false},
      {"CAL1 torn inside its data", 15 + 7 + 5 + 100, GPNV_AREA_SIZE, false},
      {"the area erased, and the recovery cannot program", 0, GPNV_AREA_SIZE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left);
    std::vector<uint8_t> flash;
    {
      Boot boot(std::vector<uint8_t>(kBoardFlashSize, 0xFF));
      ASSERT_EQ(boot.Load(), EFI_SUCCESS);
      ASSERT_EQ(boot.Set(u"MFG0", kBoardGuid, 7, {1, 2, 3}), EFI_SUCCESS);
      ASSERT_EQ(boot.Set(u"CAL1", kBoardGuid, 7, cal1), EFI_SUCCESS);
      ASSERT_EQ(boot.Set(u"nvram", kBoardNvramGuid, 7, {9}), EFI_SUCCESS);
      // Stored by hand in place of the one a real compaction leaves when it is cut short.
      ASSERT_EQ(boot.Set(u"VelkGpnvGarbage", kGarbageGuid, 7, {0x79, 0x13, 0x20, 0xA1}), EFI_SUCCESS);
      flash = boot.device().Frozen();
    }
    // Filling with 0xFF has the effect of an erase. The variable store lies elsewhere on the chip,
    // so the variables and the marker survive.
    std::fill(flash.begin() + kGpnvOffset + c.erasedFrom, flash.begin() + kGpnvOffset + c.erasedTo, 0xFF);
    Boot next(flash);
    // Set before Load, because the recovery runs during Load.
    if (c.failPrograms) next.chip()->FailPrograms(1000);
    ASSERT_EQ(next.Load(), EFI_SUCCESS);
    if (c.failPrograms) {
      // Removing the marker here would end the retries while the copies are still absent. No
      // records are checked in this case, as none could be programmed.
      EXPECT_EQ(next.Get(u"VelkGpnvGarbage", kGarbageGuid, nullptr), EFI_SUCCESS)
          << "the marker stays while the area does not hold the variables";
      continue;
    }
    EXPECT_EQ(next.Get(u"VelkGpnvGarbage", kGarbageGuid, nullptr), EFI_NOT_FOUND);
    EXPECT_EQ(GpnvLiveValue(next.device().Bytes(), u"MFG0"), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(GpnvLiveValue(next.device().Bytes(), u"CAL1"), cal1);
    EXPECT_EQ(GpnvLiveValue(next.device().Bytes(), u"nvram"), (std::vector<uint8_t>{9}));
  }
}

TEST(GpnvRecoveryTest, ACompactionWhoseErasesStopPartWayLeavesNoValueOutOfReach) {
  std::vector<uint8_t> flash;
  {
    Boot boot(std::vector<uint8_t>(kBoardFlashSize, 0xFF));
    ASSERT_EQ(boot.Load(), EFI_SUCCESS);
    ASSERT_EQ(boot.Set(u"MFG0", kBoardGuid, 7, {1, 2, 3}), EFI_SUCCESS);
    // MFG0's 15 bytes and sixteen records of 4012 fill 64207 bytes, so CAL2's 2012 no longer fit
    // and force a compaction.
    for (int i = 0; i < 16; ++i) {
      ASSERT_EQ(boot.Set(u"CAL0", kBoardGuid, 7, std::vector<uint8_t>(4000, static_cast<uint8_t>(i))), EFI_SUCCESS);
    }
    // The compaction for CAL2 erases three blocks and stops: the records behind them stay.
    boot.chip()->FailErases(4, 0, 3);
    // The Set succeeds although its copy does not get into the area: the stored variable does not
    // depend on the mirror.
    ASSERT_EQ(boot.Set(u"CAL2", kBoardGuid, 7, std::vector<uint8_t>(2000, 0x22)), EFI_SUCCESS);
    boot.chip()->FailErases(0);
    // With Free at the area's end nothing fits, so the next mirrored value has to compact first
    // instead of landing behind a gap that the search cannot cross.
    EXPECT_EQ(gGpnv.Area->Free, GPNV_AREA_BASE + GPNV_AREA_SIZE) << "no walk passes the erased blocks";
    EXPECT_EQ(boot.Get(u"VelkGpnvGarbage", kGarbageGuid, nullptr), EFI_SUCCESS);
    // The next value goes in after a compaction that works, where the search finds it; the marker
    // stays, as the records the first one lost are not back.
    ASSERT_EQ(boot.Set(u"CNFG", kBoardGuid, 7, {5}), EFI_SUCCESS);
    EXPECT_EQ(GpnvLiveValue(boot.device().Bytes(), u"CNFG"), (std::vector<uint8_t>{5}));
    EXPECT_EQ(boot.Get(u"VelkGpnvGarbage", kGarbageGuid, nullptr), EFI_SUCCESS);
    flash = boot.device().Frozen();
  }
  Boot next(flash);
  ASSERT_EQ(next.Load(), EFI_SUCCESS);
  // The second boot rewrites the area from the stored variables and may then drop the marker. The
  // checks below cover the values lost in the failed compaction as well as the one mirrored after
  // it.
  EXPECT_EQ(next.Get(u"VelkGpnvGarbage", kGarbageGuid, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(GpnvLiveValue(next.device().Bytes(), u"MFG0"), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(GpnvLiveValue(next.device().Bytes(), u"CAL0"), std::vector<uint8_t>(4000, 15));
  EXPECT_EQ(GpnvLiveValue(next.device().Bytes(), u"CAL2"), std::vector<uint8_t>(2000, 0x22));
  EXPECT_EQ(GpnvLiveValue(next.device().Bytes(), u"CNFG"), (std::vector<uint8_t>{5}));
}

TEST(GpnvRecoveryTest, WithoutTheMarkerTheAreaIsLeftAsItIs) {
  std::vector<uint8_t> flash;
  {
    Boot boot(std::vector<uint8_t>(kBoardFlashSize, 0xFF));
    ASSERT_EQ(boot.Load(), EFI_SUCCESS);
    ASSERT_EQ(boot.Set(u"MFG0", kBoardGuid, 7, {1, 2, 3}), EFI_SUCCESS);
    flash = boot.device().Frozen();
  }
  // MFG0 stays in the variable store while its record disappears. Without the marker, start-up
  // must take the empty area as it is.
  std::fill(flash.begin() + kGpnvOffset, flash.begin() + kGpnvOffset + GPNV_AREA_SIZE, 0xFF);
  Boot next(flash);
  ASSERT_EQ(next.Load(), EFI_SUCCESS);
  const auto area = next.device().Bytes().subspan(kGpnvOffset, GPNV_AREA_SIZE);
  EXPECT_TRUE(std::all_of(area.begin(), area.end(), [](uint8_t b) { return b == 0xFF; }))
      << "a variable without its record is not written back at start-up";
}

// Puts the given bytes at the start of the GPNV area and leaves the rest of the chip erased.
std::vector<uint8_t> BoardFlashWith(const std::vector<uint8_t>& area) {
  std::vector<uint8_t> flash(kBoardFlashSize, 0xFF);
  std::copy(area.begin(), area.end(), flash.begin() + kGpnvOffset);
  return flash;
}

// A live header that gives its length as 3, less than the 7 bytes of the header itself. Stepping
// by it would land inside the same record.
class GpnvDamagedAreaTest : public GpnvTest {
 protected:
  GpnvDamagedAreaTest() : GpnvTest(BoardFlashWith({'G', 'P', 'N', 'V', 3, 0, 1})) {}
};

TEST_F(GpnvDamagedAreaTest, ARecordShorterThanItsHeaderEndsTheWalksAsAFullArea) {
  // Treating the damage as a full area stops appends behind it, where a search could not reach
  // them.
  EXPECT_EQ(Free(), GPNV_AREA_SIZE);
  EXPECT_EQ(GpnvFindRecord(gGpnv.SearchBase, u"MFG0"), 0u);
  Mirror(u"MFG0", {1});  // compacts the area (nothing live before the damage), then appends
  EXPECT_EQ(At(0).name, "MFG0");
  EXPECT_EQ(Free(), 7u + 5 + 1);
}

// The third byte, 0xFE, is an N (0x4E) with just its lowest bit cleared so far, as a program cut
// short can leave it.
class GpnvTornSignatureTest : public GpnvTest {
 protected:
  // MFG0 = {1}, then a header cut while its signature was being programmed.
  GpnvTornSignatureTest()
      : GpnvTest(BoardFlashWith({'G', 'P', 'N', 'V', 13, 0, 1, 'M', 'F', 'G', '0', 0, 1, 'G', 'P', 0xFE})) {}
};

TEST_F(GpnvTornSignatureTest, BytesAfterTheLastRecordThatAreNotErasedCountAsAFullArea) {
  EXPECT_EQ(Free(), GPNV_AREA_SIZE) << "nothing is appended over them";
  Mirror(u"CAL2", {5});  // compacts, then appends
  EXPECT_EQ(At(0).name, "MFG0");
  // The compaction moves MFG0's 13 bytes back to the start and clears the torn ones, so CAL2 goes
  // exactly where they were.
  EXPECT_EQ(At(13).name, "CAL2");
  EXPECT_EQ(At(13).state, 1);
  EXPECT_EQ(Free(), 13u + 13);
  EXPECT_FALSE(IsRecord(26));
  // The erased byte right after CAL2 shows that the next append finds clean flash.
  EXPECT_EQ(Area()[26], 0xFF);
}

TEST(GpnvSmallBoardTest, APartThatDoesNotShowTheAreaAtItsAddressIsNeverWritten) {
  Boot boot(std::vector<uint8_t>(0x40000, 0xFF));  // 256 KiB: 0xFF020000 would alias other flash
  ASSERT_EQ(boot.Load(), EFI_SUCCESS);
  // Taken after Load, so whatever start-up itself writes is not held against the mirror call.
  const std::vector<uint8_t> before = boot.device().Frozen();
  const uint8_t data[2] = {1, 2};
  GpnvMirrorVariable(u"MFG0", nullptr, 7, sizeof data, data);
  // The whole chip is compared, since a write to the wrong address could land in any part of it.
  EXPECT_EQ(boot.device().Frozen(), before);
}

}  // namespace
}  // namespace nvram_test
