// The flash-backed store interface, operation by operation.
#include "persistence/flash_store_interface.h"

#include <gtest/gtest.h>

#include <cstddef>

#include "driver/driver_state.h"
#include "flash_store_fixture.h"
#include "persistence/area_header.h"
#include "persistence/memory_store_interface.h"
#include "platform/platform_services.h"

namespace nvram_test {
namespace {

// The records fill 0x3000 bytes from the first record offset, so behind a plain header they run
// from 96 to 0x305F and the rest of the 0x10000-byte area stays 0xFF. Tests that need erased space
// use offsets from 0x3060 upwards, mostly 0x8000 and above; making this longer would put records
// under them.
constexpr size_t kRecordsLength = 0x3000;  // record-like bytes after the header

// Adds store images with records and short forms of the load to the fixture. The tests compare
// three things: the image in memory, the bytes on the simulated device, and the operation counters
// of that device.
class FlashStoreInterfaceTest : public FlashStoreTest {
 protected:
  // An area image holding records (from a seed) behind its header.
  static Bytes StoreArea(uint8_t stored, uint8_t seed, HeaderLayout layout = {}) {
    // The stored argument replaces whatever state the layout carried. Records start 24 bytes after
    // the header end, behind the FFS file header whose last byte is the state: a plain header ends
    // at 72, giving state at 95 and records at 96.
    layout.stored = stored;
    Bytes area = MakeArea(kAreaSize, layout);
    FillRecords(area, HeaderEndOf(layout) + 24, kRecordsLength, seed);
    return area;
  }
  // Loads into the fixture's image, which is one full area long. Configure must have run first,
  // since the load takes its addresses from the driver state and not from arguments.
  EFI_STATUS Load(bool readOnly = false, UINT32 *firstRecordOffset = nullptr) {
    return io()->LoadArea(io(), image_.data(), image_.size(), readOnly, firstRecordOffset);
  }
  // Loads an in-use main area (seed 1), with a superseded backup area (seed 2) when asked.
  void LoadStore(bool withBackup) {
    // The areas are put on the device before the load and bypass the flash protocol, so they add
    // nothing to the erase and program counters. A load of an in-use main area writes nothing
    // either, which lets tests compare later counts with small absolute numbers.
    PutArea(kMainOffset, StoreArea(kStoredInUse, 1));
    if (withBackup) PutArea(kBackupOffset, StoreArea(kStoredSuperseded, 2));
    Configure(withBackup);
    ASSERT_EQ(Load(), EFI_SUCCESS);
    ASSERT_TRUE(ImageMatchesFlash(image_));
  }
  // Counts reads too, so an unchanged value proves that flash was not touched at all. ChangeOps
  // leaves reads out and suits operations that may look at flash but must not alter it.
  uint64_t FlashOps() const {
    NorFlash::Counters t = device().Totals();
    return t.readOps + t.eraseOps + t.programOps;
  }
  uint64_t ChangeOps() const { return device().Totals().eraseOps + device().Totals().programOps; }
};

// ---- The object ----

TEST(FlashStoreLayoutTest, TheNineOperationsComeFirst) {
  // The operations must sit at offset 0 because callers hold a VAR_STORE_INTERFACE pointer to what
  // is really the larger flash object. With 8-byte pointers the nine operations take 72 bytes,
  // which puts BackupArea at 72, Delta at 80, ActiveArea at 88 and Flash at 96.
  static_assert(offsetof(FLASH_STORE_INTERFACE, Interface) == 0);
  static_assert(sizeof(VAR_STORE_INTERFACE) == 9 * sizeof(void *));
  static_assert(offsetof(FLASH_STORE_INTERFACE, BackupArea) == sizeof(VAR_STORE_INTERFACE));
  static_assert(offsetof(FLASH_STORE_INTERFACE, Delta) == offsetof(FLASH_STORE_INTERFACE, BackupArea) + 8);
  static_assert(offsetof(FLASH_STORE_INTERFACE, ActiveArea) == offsetof(FLASH_STORE_INTERFACE, Delta) + 8);
  static_assert(offsetof(FLASH_STORE_INTERFACE, Flash) == offsetof(FLASH_STORE_INTERFACE, ActiveArea) + 8);
  EXPECT_EQ(FlashStoreInterface(), reinterpret_cast<VAR_STORE_INTERFACE *>(&gDriverState.FlashStore));
}

TEST(FlashStoreLayoutTest, ResetRestoresTheInitialValue) {
  ResetFlashStoreInterface();
  // This is a copy, so it keeps the initial values while the live object is spoiled further down.
  // The ops reference also points into the copy.
  const FLASH_STORE_INTERFACE initial = gDriverState.FlashStore;
  const VAR_STORE_INTERFACE &ops = initial.Interface;
  for (const void *op : {reinterpret_cast<const void *>(ops.BeginWrite), reinterpret_cast<const void *>(ops.EndWrite),
                         reinterpret_cast<const void *>(ops.EraseRange), reinterpret_cast<const void *>(ops.WriteRange),
                         reinterpret_cast<const void *>(ops.BeginRewrite),
                         reinterpret_cast<const void *>(ops.EndRewrite),
                         reinterpret_cast<const void *>(ops.ConvertPointers),
                         reinterpret_cast<const void *>(ops.CheckArea), reinterpret_cast<const void *>(ops.LoadArea)}) {
    EXPECT_NE(op, nullptr);
  }
  // A flash store that shared these two entries with the memory store would still pass the null
  // checks above, so they are compared separately.
  EXPECT_NE(ops.BeginRewrite, MEMORY_STORE_INTERFACE.BeginRewrite);
  EXPECT_NE(ops.LoadArea, MEMORY_STORE_INTERFACE.LoadArea);
  EXPECT_EQ(initial.BackupArea, 0u);
  EXPECT_EQ(initial.Delta, 0u);
  EXPECT_EQ(initial.ActiveArea, 0u);
  EXPECT_EQ(initial.Flash, nullptr);
  EXPECT_EQ(initial.AreaSize, 0u);

  // Each data field gets a different non-zero value, and one operation is cleared, so a reset that
  // skipped one of them would show.
  gDriverState.FlashStore.Interface.LoadArea = nullptr;
  gDriverState.FlashStore.ActiveArea = 1;
  gDriverState.FlashStore.BackupArea = 2;
  gDriverState.FlashStore.Delta = 3;
  // Any non-null pointer will do here: it is only compared and never followed before the reset
  // clears it.
  gDriverState.FlashStore.Flash = reinterpret_cast<FLASH_ACCESS_PROTOCOL *>(&gDriverState.FlashStore);
  gDriverState.FlashStore.AreaSize = 4;
  ResetDriverState();  // the driver-wide reset includes it
  EXPECT_EQ(gDriverState.FlashStore.Interface.LoadArea, initial.Interface.LoadArea);
  EXPECT_EQ(gDriverState.FlashStore.ActiveArea, 0u);
  EXPECT_EQ(gDriverState.FlashStore.BackupArea, 0u);
  EXPECT_EQ(gDriverState.FlashStore.Delta, 0u);
  EXPECT_EQ(gDriverState.FlashStore.Flash, nullptr);
  EXPECT_EQ(gDriverState.FlashStore.AreaSize, 0u);
}

// ---- BeginWrite / EndWrite ----

TEST_F(FlashStoreInterfaceTest, BeginAndEndWriteBracketTheProtocolsWrites) {
  // BeginWrite and EndWrite only open and close the protocol's write permission. They return true
  // on success and make no flash operation of their own, as the zero count at the end shows.
  Configure(false);
  EXPECT_TRUE(io()->BeginWrite(io(), nullptr, 0)) << "the arguments are not used";
  EXPECT_TRUE(access().WritesEnabled());
  EXPECT_TRUE(io()->EndWrite(io(), nullptr, 0));
  EXPECT_FALSE(access().WritesEnabled());
  EXPECT_EQ(access().EnableCalls(), 1u);
  EXPECT_EQ(access().DisableCalls(), 1u);
  EXPECT_EQ(FlashOps(), 0u);
}

TEST_F(FlashStoreInterfaceTest, BeginWriteFailureIsReportedWhileBootServicesAreAvailable) {
  Configure(false);
  // The argument selects which coming EnableWrites call fails, 1 being the next one. It is armed
  // again for the second half, so the report count staying at 1 comes from the boot services flag
  // and not from a call that succeeded.
  access().FailEnableWrites(1);
  EXPECT_FALSE(io()->BeginWrite(io(), image_.data(), 1));
  EXPECT_EQ(FailureReports(), 1u);
  gDriverState.Flags.BootServicesEnded = 1;
  access().FailEnableWrites(1);
  EXPECT_FALSE(io()->BeginWrite(io(), image_.data(), 1));
  EXPECT_EQ(FailureReports(), 1u);
  EXPECT_FALSE(access().WritesEnabled());
}

// ---- EraseRange ----

TEST_F(FlashStoreInterfaceTest, EraseRangeOverErasedBytesMakesNoFlashCall) {
  // LoadStore leaves 0xFF from 0x3060 to the end of the area, and every range below lies in that
  // part. EraseRange can therefore decide from the image alone that there is nothing to do and
  // return true.
  LoadStore(true);
  struct Case {
    size_t offset, size;
  };
  // The ranges vary start and length around 8-byte boundaries, so a scan that works in words meets
  // short heads and tails: 0x8003/13 ends at 0x800F, which is five bytes up to 0x8008 and then
  // eight more. The rest cover whole pages, the last byte of the area, size 0 and the first byte
  // after the records.
  const Case cases[] = {{0x8000, 1},  {0x8001, 1},  {0x8000, 7},    {0x8000, 8},     {0x8000, 9},
                        {0x8003, 13}, {0x8007, 64}, {0x8000, 4096}, {0x8001, 4099},  {0x4000, 0x8000},
                        {0xFFFF, 1},  {0xFFF8, 8},  {0x8000, 0},    {0x3000 + 96, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "0x" << c.offset << "/0x" << c.size);
    uint64_t before = FlashOps();
    ASSERT_TRUE(io()->BeginWrite(io(), nullptr, 0));
    EXPECT_TRUE(io()->EraseRange(io(), image_.data() + c.offset, c.size));
    io()->EndWrite(io(), nullptr, 0);
    EXPECT_EQ(FlashOps(), before);
  }
  EXPECT_TRUE(ImageMatchesFlash(image_));
}

// The counterpart of the test above: a single byte other than 0xFF anywhere in the range must be
// found and must lead to one erase. Each case starts on a fresh device, programs one byte in
// erased space and erases a range that holds it.
TEST_F(FlashStoreInterfaceTest, EraseRangeOverOneProgrammedByteErasesWithPagePreservation) {
  struct Case {
    size_t offset, size, programmed;
  };
  // Each programmed offset lies inside its range, often on the edge. For example 0x8FF0/0x20 ends
  // at 0x900F, the programmed byte, so the range touches two pages and still has to be handled by
  // one erase operation.
  const Case cases[] = {
      {0x8000, 64, 0x8000},      // first byte
      {0x8000, 64, 0x803F},      // last byte
      {0x8003, 61, 0x8004},      // in the unaligned head of the scan
      {0x8000, 4096, 0x8FF7},    // in a word
      {0x8FF0, 0x20, 0x900F},    // across a page boundary
      {0x8001, 0x3000, 0xB000},  // in the unaligned tail
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "0x" << c.offset << "/0x" << c.size << " at 0x" << c.programmed);
    Restart();
    LoadStore(false);
    const uint8_t value = 0x00;
    ASSERT_TRUE(io()->BeginWrite(io(), nullptr, 0));
    ASSERT_TRUE(io()->WriteRange(io(), image_.data() + c.programmed, 1, &value));
    // Read after the write, so the difference measures EraseRange alone.
    uint64_t erases = device().Totals().eraseOps;
    EXPECT_TRUE(io()->EraseRange(io(), image_.data() + c.offset, c.size));
    io()->EndWrite(io(), nullptr, 0);
    EXPECT_EQ(device().Totals().eraseOps, erases + 1);
    EXPECT_TRUE(ImageMatchesFlash(image_));
    EXPECT_EQ(image_[c.programmed], 0xFF);
    // The programmed byte was the only change since the load, so after the erase the whole image
    // must equal a freshly built area. This also catches a neighbour in the same page that was
    // erased and not put back.
    Bytes expected = StoreArea(kStoredInUse, 1);
    EXPECT_EQ(image_, expected) << "the records around the range survive";
  }
}

// Flash is erased in whole pages, so EraseRange saves the bytes of the touched pages that lie
// outside the range, erases, and programs them back.
TEST_F(FlashStoreInterfaceTest, EraseRangeOverRecordsKeepsTheRestOfTheirPages) {
  LoadStore(true);
  ASSERT_TRUE(io()->BeginWrite(io(), nullptr, 0));
  EXPECT_TRUE(io()->EraseRange(io(), image_.data() + 0x1010, 0x20));
  io()->EndWrite(io(), nullptr, 0);
  Bytes expected = StoreArea(kStoredInUse, 1);
  std::fill(expected.begin() + 0x1010, expected.begin() + 0x1030, 0xFF);
  EXPECT_EQ(image_, expected);
  EXPECT_TRUE(ImageMatchesFlash(image_));
  // The range 0x1010 to 0x102F lies in the page 0x1000 to 0x1FFF: 16 bytes before it, 32 in it and
  // 4048 after it make 4096. The bytes to be erased are not read, and the probe of the backup area
  // is counted under that area.
  EXPECT_EQ(device().Area("main").bytesRead, 256u + kAreaSize + 16u + 4048u)
      << "after the load's probe and read, the 16 bytes before and the 4048 after were saved";
  EXPECT_EQ(device().Area("backup").eraseOps + device().Area("backup").programOps, 0u);
}

// An erase can stop in several places and leave flash neither old nor new. In each case EraseRange
// must return false and the image must be brought in line with the bytes really on the device.
TEST_F(FlashStoreInterfaceTest, AFailedEraseShowsInMemoryWhatFlashHolds) {
  struct Case {
    const char *name;
    NorFlash::Op op;
    uint64_t nth;
    size_t doneBytes;
  };
  // The range 0x0FF0 to 0x101F touches two pages. The head to save and restore is 0x0000 to 0x0FEF
  // (0xFF0 bytes, so 0x7F8 is half) and the tail is 0x1020 to 0x1FFF. The head comes first, hence
  // operation 1 for the head and 2 for the tail. A doneBytes of 4096 erases the first page and
  // leaves the second intact.
  const Case cases[] = {
      {"erase refused, nothing erased", NorFlash::Op::Erase, 1, 0},
      {"erase stopped after its first page", NorFlash::Op::Erase, 1, 4096},
      {"restoring the head failed", NorFlash::Op::Program, 1, 0},
      {"restoring the head stopped half-way", NorFlash::Op::Program, 1, 0x7F8},
      {"restoring the tail failed", NorFlash::Op::Program, 2, 0},
      {"saving the head failed", NorFlash::Op::Read, 1, 0},
      {"saving the tail failed", NorFlash::Op::Read, 2, 100},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    LoadStore(true);
    ASSERT_TRUE(io()->BeginWrite(io(), nullptr, 0));
    // Armed after the load, because the load makes reads of its own that would otherwise use up
    // the count.
    device().FailNth(c.op, c.nth, c.doneBytes);
    EXPECT_FALSE(io()->EraseRange(io(), image_.data() + 0x0FF0, 0x30));
    io()->EndWrite(io(), nullptr, 0);
    EXPECT_TRUE(ImageMatchesFlash(image_));
    // A failed save is not reported, a failed erase is reported once and a failed restore twice. A
    // change to the error paths of EraseRange has to keep these numbers or change them here.
    EXPECT_EQ(FailureReports(), c.op == NorFlash::Op::Read ? 0u : c.op == NorFlash::Op::Erase ? 1u : 2u);
  }
}

TEST_F(FlashStoreInterfaceTest, AFailedEraseAtTheAreaEdgesReadsBackOnlyTheArea) {
  // The area does not start or end on a page boundary of the device: the pages the erase widens
  // to reach outside the area, and only the area's part of them is read into the image.
  static constexpr uint64_t kOddOffset = kMainOffset + 0x100;
  // The area runs from device offset 0x8100 to 0x17EFF. The page parts left over at both ends
  // still belong to the fixture's main area, so widening the erase into them does not break the
  // guard check at tear-down.
  static constexpr size_t kOddSize = kAreaSize - 0x200;
  Bytes area = MakeArea(kOddSize);
  // Records up to the very end make lost bytes visible. In erased space a failed restore would
  // look the same as a good one.
  FillRecords(area, 96, kOddSize - 96, 5);
  PutArea(kOddOffset, area);
  // Set by hand because Configure only knows the page-aligned area. The flash protocol pointer is
  // already in place from the restart in SetUp.
  gDriverState.FlashStore.ActiveArea = kFlashBase + kOddOffset;
  gDriverState.FlashStore.BackupArea = 0;
  Bytes image(kOddSize);  // exactly the area: ASan catches a read-back past it
  ASSERT_EQ(io()->LoadArea(io(), image.data(), image.size(), false, nullptr), EFI_SUCCESS);
  // The first range starts at device offset 0x8110, whose page begins 0x100 bytes before the area.
  // The second starts at 0x17EE0, whose page ends 0x100 bytes after it. Reading back whole pages
  // would overrun the image at the front in one case and at the end in the other.
  for (size_t offset : {size_t{0x10}, kOddSize - 0x20}) {
    SCOPED_TRACE(offset);
    ASSERT_TRUE(io()->BeginWrite(io(), nullptr, 0));
    device().FailNth(NorFlash::Op::Program, 1);  // the bytes outside the range stay erased
    EXPECT_FALSE(io()->EraseRange(io(), image.data() + offset, 0x10));
    io()->EndWrite(io(), nullptr, 0);
    EXPECT_TRUE(ImageMatchesFlash(image));
  }
}

// ---- WriteRange ----

TEST_F(FlashStoreInterfaceTest, WriteRangeProgramsFlashThenMemory) {
  // With size 0 the call succeeds without looking at the data pointer, which is null here, and
  // without a program operation. That is why the count below is 1 after two calls.
  LoadStore(true);
  const uint8_t data[5] = {'N', 'V', 'A', 'R', 0x00};
  ASSERT_TRUE(io()->BeginWrite(io(), nullptr, 0));
  EXPECT_TRUE(io()->WriteRange(io(), image_.data() + 0x8000, 5, data));
  EXPECT_TRUE(io()->WriteRange(io(), image_.data() + 0x9000, 0, nullptr)) << "size 0";
  io()->EndWrite(io(), nullptr, 0);
  EXPECT_EQ(0, memcmp(image_.data() + 0x8000, data, 5));
  EXPECT_TRUE(ImageMatchesFlash(image_));
  EXPECT_EQ(device().Area("main").programOps, 1u);
  EXPECT_EQ(device().Area("main").bytesProgrammed, 5u);
}

// Writing a value that is already there still costs a program operation. It is legal on NOR flash
// because no bit has to go from 0 to 1, so the fault check at tear-down still passes.
TEST_F(FlashStoreInterfaceTest, WriteRangeHasNoAlreadyEqualTest) {
  LoadStore(false);
  uint8_t same = image_[0x200];
  ASSERT_TRUE(io()->BeginWrite(io(), nullptr, 0));
  EXPECT_TRUE(io()->WriteRange(io(), image_.data() + 0x200, 1, &same));
  io()->EndWrite(io(), nullptr, 0);
  EXPECT_EQ(device().Totals().programOps, 1u);
}

// The device accepts the first bytes of an 8-byte write and then fails. The target was 0xFF and
// the data is 0x00, so with 3 bytes done the image must read three 0x00 bytes followed by five
// 0xFF bytes, just as flash does.
TEST_F(FlashStoreInterfaceTest, AFailingWriteLeavesTheImageEqualToFlash) {
  for (size_t done : {0, 1, 3, 7}) {
    SCOPED_TRACE(done);
    Restart();
    LoadStore(true);
    Bytes data(8, 0x00);
    ASSERT_TRUE(io()->BeginWrite(io(), nullptr, 0));
    device().FailNth(NorFlash::Op::Program, 1, done);
    EXPECT_FALSE(io()->WriteRange(io(), image_.data() + 0x8000, data.size(), data.data()));
    io()->EndWrite(io(), nullptr, 0);
    EXPECT_TRUE(ImageMatchesFlash(image_));
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(image_[0x8000 + i], i < done ? 0x00 : 0xFF);
    EXPECT_EQ(FailureReports(), 1u);
  }
}

TEST_F(FlashStoreInterfaceTest, AWriteOutsideTheWriteGroupIsRefusedAndRepaired) {
  LoadStore(false);
  const uint8_t zero = 0;
  // BeginWrite is left out on purpose. The protocol refuses the program, WriteRange returns false
  // and the image byte must still show the 0xFF that flash holds.
  EXPECT_FALSE(io()->WriteRange(io(), image_.data() + 0x8000, 1, &zero));
  EXPECT_EQ(image_[0x8000], 0xFF);
  EXPECT_TRUE(ImageMatchesFlash(image_));
  checkDeviceOnTearDown_ = false;  // the refusal is the point
}

// When the image is the flash itself (Delta 0), flash is changed and the image is left alone.
TEST(FlashStoreDirectTest, WithDeltaZeroTheImageIsNotTouched) {
  // This test does without the fixture, so it sets up the driver state, the platform and a scratch
  // pool itself. The pool is needed because EraseRange has to save the rest of the page.
  ResetDriverState();
  SimPlatform platform;
  Bytes scratch(3 * 0x2000);
  gDriverState.StoreTable.ScratchBlock = scratch.data();
  gDriverState.StoreTable.ScratchBlockSize = static_cast<UINT32>(scratch.size());
  // An image at a 4 KiB-aligned address; the device is mapped at that very address.
  Bytes buffer(0x3000, 0x11);
  // Adding 0xFFF and clearing the low 12 bits rounds up to the next page, for example 0x5010 to
  // 0x6000. The address moves by at most 0xFFF, so the 0x1000-byte image still ends well inside
  // the 0x3000-byte buffer.
  UINT64 aligned = (reinterpret_cast<UINT64>(buffer.data()) + 0xFFF) & ~UINT64{0xFFF};
  std::span<uint8_t> image(reinterpret_cast<uint8_t *>(aligned), 0x1000);
  NorFlash device(Bytes(0x1000, 0x11));
  FlashAccess access(device, aligned);
  gDriverState.FlashStore.Flash = access.Protocol();
  gDriverState.FlashStore.ActiveArea = aligned;
  gDriverState.FlashStore.Delta = 0;
  VAR_STORE_INTERFACE *io = FlashStoreInterface();
  ASSERT_TRUE(io->BeginWrite(io, nullptr, 0));
  EXPECT_TRUE(io->EraseRange(io, image.data() + 0x10, 0x10));
  const uint8_t zero[2] = {0, 0};
  EXPECT_TRUE(io->WriteRange(io, image.data() + 0x100, 2, zero));
  io->EndWrite(io, nullptr, 0);
  // The device keeps its bytes in a buffer of its own although it is mapped at the image's
  // address. A stray write to the image would therefore show here, while the checks below show
  // that flash did change and that the byte before the erased range was restored.
  EXPECT_EQ(std::count(image.begin(), image.end(), 0x11), 0x1000) << "the image is left alone";
  EXPECT_EQ(device.Bytes()[0x10], 0xFF);
  EXPECT_EQ(device.Bytes()[0x100], 0x00);
  EXPECT_EQ(device.Bytes()[0x0F], 0x11);
  // The driver state still points at the scratch buffer and the protocol object, which are locals
  // of this test. Without this reset the pointers would outlive them and reach the next test.
  ResetDriverState();
}

// ---- CheckArea ----

TEST_F(FlashStoreInterfaceTest, CheckAreaCases) {
  // Each case loads a healthy store and then changes flash or the image without the driver
  // knowing. The negative markers here differ from those of the load table further down: -1 means
  // unchanged and -2 means erased.
  struct Case {
    const char *name;
    bool withBackup;
    int activeStored;   // new stored state of the active area in flash, -1: unchanged
    int backupStored;   // new stored state of the backup area, -1: unchanged, -2: area erased
    int imageStored;    // new stored state in the image, -1: unchanged
    bool eraseActive;   // the active area erased from outside
    bool breakActiveSignature;
    bool breakImageHeader;
    EFI_STATUS expected;
  };
  // The expected results follow three rules. An image without a valid in-use header gives
  // EFI_INVALID_PARAMETER. A not adopted state in either area gives EFI_MEDIA_CHANGED. An active
  // area that is no longer in use gives EFI_VOLUME_CORRUPTED. Other states of the backup area do
  // not matter.
  const Case cases[] = {
      {"unchanged, no backup", false, -1, -1, -1, false, false, false, EFI_SUCCESS},
      {"unchanged, backup superseded", true, -1, -1, -1, false, false, false, EFI_SUCCESS},
      {"unchanged, backup erased", true, -1, -2, -1, false, false, false, EFI_SUCCESS},
      {"backup also in use", true, -1, kStoredInUse, -1, false, false, false, EFI_SUCCESS},
      {"backup being rebuilt", true, -1, kStoredRebuilding, -1, false, false, false, EFI_SUCCESS},
      {"outside image in the active area, no backup", false, kStoredNotAdopted, -1, -1, false, false, false,
       EFI_MEDIA_CHANGED},
      {"outside image in the active area", true, kStoredNotAdopted, -1, -1, false, false, false,
       EFI_MEDIA_CHANGED},
      {"outside image in the backup area", true, -1, kStoredNotAdopted, -1, false, false, false,
       EFI_MEDIA_CHANGED},
      {"outside images in both", true, kStoredNotAdopted, kStoredNotAdopted, -1, false, false, false,
       EFI_MEDIA_CHANGED},
      {"active area erased, no backup", false, -1, -1, -1, true, false, false, EFI_VOLUME_CORRUPTED},
      {"active area erased, backup erased", true, -1, -2, -1, true, false, false, EFI_VOLUME_CORRUPTED},
      {"active area superseded behind our back", false, kStoredSuperseded, -1, -1, false, false, false,
       EFI_VOLUME_CORRUPTED},
      {"active area superseded, backup in use", true, kStoredSuperseded, kStoredInUse, -1, false, false, false,
       EFI_VOLUME_CORRUPTED},
      {"active signature damaged", true, -1, -1, -1, false, true, false, EFI_VOLUME_CORRUPTED},
      {"image without header", true, -1, -1, -1, false, false, true, EFI_INVALID_PARAMETER},
      {"image being rebuilt", true, -1, -1, kStoredRebuilding, false, false, false, EFI_INVALID_PARAMETER},
      {"image state erased", false, -1, -1, 0xFF, false, false, false, EFI_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    LoadStore(c.withBackup);
    // The edits go straight to the device bytes after the load, so the image keeps what was
    // loaded. Offset 95 is the state byte behind a plain header (72 + 23), 40 is the first byte of
    // the signature and 48 the low byte of the header length.
    auto bytes = device().MutableBytes();
    if (c.eraseActive) std::fill(bytes.begin() + kMainOffset, bytes.begin() + kMainOffset + kAreaSize, 0xFF);
    if (c.activeStored >= 0) bytes[kMainOffset + 95] = static_cast<uint8_t>(c.activeStored);
    if (c.backupStored >= 0) bytes[kBackupOffset + 95] = static_cast<uint8_t>(c.backupStored);
    if (c.backupStored == -2) std::fill(bytes.begin() + kBackupOffset, bytes.begin() + kBackupOffset + kAreaSize, 0xFF);
    if (c.breakActiveSignature) bytes[kMainOffset + 40] = 0;
    if (c.imageStored >= 0) image_[95] = static_cast<uint8_t>(c.imageStored);
    if (c.breakImageHeader) image_[48] = 0;
    uint64_t changes = ChangeOps();
    EXPECT_EQ(io()->CheckArea(io(), image_.data()), c.expected);
    EXPECT_EQ(ChangeOps(), changes) << "CheckArea only reads";
  }
}

TEST_F(FlashStoreInterfaceTest, CheckAreaReadsBothAreasWithTheImagesHeaderLayout) {
  // The extension ends at 72 + 20 = 92, which rounds up to a header end of 96, so the state byte
  // lies at 96 + 23 = 119. Byte 95 is then mere padding.
  HeaderLayout ext{.extOffset = 72, .extSize = 20};
  PutArea(kMainOffset, StoreArea(kStoredInUse, 1, ext));
  PutArea(kBackupOffset, StoreArea(kStoredSuperseded, 2, ext));
  Configure(true);
  ASSERT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(io()->CheckArea(io(), image_.data()), EFI_SUCCESS);
  device().MutableBytes()[kBackupOffset + 119] = kStoredNotAdopted;
  EXPECT_EQ(io()->CheckArea(io(), image_.data()), EFI_MEDIA_CHANGED);
  device().MutableBytes()[kBackupOffset + 119] = kStoredSuperseded;
  // If CheckArea used the plain layout it would take this byte as the state and fail. Success
  // shows that it looks at 119 instead.
  device().MutableBytes()[kMainOffset + 95] = 0x00;  // the byte where a plain header keeps its state
  EXPECT_EQ(io()->CheckArea(io(), image_.data()), EFI_SUCCESS);
}

// ---- LoadArea ----

constexpr int kErased = -1;    // the area is all 0xFF
// Both markers are negative, so they cannot be mistaken for a stored state byte, and a test for
// zero or more tells whether an area image has to be placed.
constexpr int kNoBackup = -2;  // no backup area configured

// One row of the load table: what the two areas hold before the load, and the status, the chosen
// area, the state bytes and the content expected after it. Without a backup area backupAfter is
// not checked and is given as 0.
struct LoadCase {
  const char *name;
  int main;    // stored state byte of the main area (records seed 1), or kErased
  int backup;  // stored state byte of the backup area (records seed 2), kErased or kNoBackup
  bool readOnly;
  EFI_STATUS status;
  char active;  // 'M' or 'B': the area in use afterwards
  uint8_t mainAfter, backupAfter;  // stored state bytes in flash afterwards
  char content;  // what the image holds: the records of 'M' or 'B', 'E' an empty rebuilt area, '-' nothing
};

// A not adopted area wins over an in-use one and is adopted, 0xF8 becoming 0xF0. In use wins over
// superseded, and superseded over being rebuilt; equal states go to the main area. With no usable
// area the store is rebuilt, unless the load is read-only. Each step from 0xFF through 0xFC, 0xF8
// and 0xF0 to 0xE0 only clears bits, so a state can advance without an erase.
const LoadCase kLoadCases[] = {
    {"main in use, no backup", kStoredInUse, kNoBackup, false, EFI_SUCCESS, 'M', 0xF0, 0, 'M'},
    {"main in use, backup erased", kStoredInUse, kErased, false, EFI_SUCCESS, 'M', 0xF0, 0xFF, 'M'},
    {"main in use, backup superseded", kStoredInUse, kStoredSuperseded, false, EFI_SUCCESS, 'M', 0xF0, 0xE0, 'M'},
    {"main superseded, backup in use", kStoredSuperseded, kStoredInUse, false, EFI_SUCCESS, 'B', 0xE0, 0xF0, 'B'},
    {"main in use, backup not adopted", kStoredInUse, kStoredNotAdopted, false, EFI_WARN_STALE_DATA, 'B', 0xF0,
     0xF0, 'B'},
    {"main not adopted, backup in use", kStoredNotAdopted, kStoredInUse, false, EFI_WARN_STALE_DATA, 'M', 0xF0,
     0xF0, 'M'},
    {"main not adopted, no backup", kStoredNotAdopted, kNoBackup, false, EFI_WARN_STALE_DATA, 'M', 0xF0, 0, 'M'},
    {"main being rebuilt, backup in use", kStoredRebuilding, kStoredInUse, false, EFI_SUCCESS, 'B', 0xFC, 0xF0,
     'B'},
    {"main in use, backup being rebuilt", kStoredInUse, kStoredRebuilding, false, EFI_SUCCESS, 'M', 0xF0, 0xFC,
     'M'},
    {"main being rebuilt, backup superseded", kStoredRebuilding, kStoredSuperseded, false, EFI_SUCCESS, 'B', 0xFC,
     0xE0, 'B'},
    {"main erased, backup in use", kErased, kStoredInUse, false, EFI_SUCCESS, 'B', 0xFF, 0xF0, 'B'},
    {"both superseded", kStoredSuperseded, kStoredSuperseded, false, EFI_SUCCESS, 'M', 0xE0, 0xE0, 'M'},
    {"both in use", kStoredInUse, kStoredInUse, false, EFI_SUCCESS, 'M', 0xF0, 0xF0, 'M'},
    {"both erased", kErased, kErased, false, EFI_WARN_WRITE_FAILURE, 'B', 0xE0, 0xF0, 'E'},
    {"both being rebuilt", kStoredRebuilding, kStoredRebuilding, false, EFI_WARN_WRITE_FAILURE, 'B', 0xE0, 0xF0,
     'E'},
    {"main erased, no backup", kErased, kNoBackup, false, EFI_WARN_WRITE_FAILURE, 'M', 0xF0, 0, 'E'},
    // A valid firmware volume header without a valid state (e.g. left by a reset inside the
    // header program of an in-place rewrite): rebuilt, and in place the area is marked in use.
    {"main header without state, no backup", kStoredErased, kNoBackup, false, EFI_WARN_WRITE_FAILURE, 'M', 0xF0,
     0, 'E'},
    {"main being rebuilt, no backup", kStoredRebuilding, kNoBackup, false, EFI_WARN_WRITE_FAILURE, 'M', 0xF0, 0,
     'E'},
    {"main header without state, backup erased", kStoredErased, kErased, false, EFI_WARN_WRITE_FAILURE, 'B', 0xE0,
     0xF0, 'E'},
    {"both erased, read-only", kErased, kErased, true, EFI_VOLUME_CORRUPTED, 'M', 0xFF, 0xFF, '-'},
    {"main erased, no backup, read-only", kErased, kNoBackup, true, EFI_VOLUME_CORRUPTED, 'M', 0xFF, 0, '-'},
    {"main not adopted, read-only", kStoredNotAdopted, kNoBackup, true, EFI_SUCCESS, 'M', 0xF8, 0, 'M'},
    {"backup not adopted, read-only", kStoredInUse, kStoredNotAdopted, true, EFI_SUCCESS, 'B', 0xF0, 0xF8, 'B'},
    {"main in use, read-only", kStoredInUse, kStoredSuperseded, true, EFI_SUCCESS, 'M', 0xF0, 0xE0, 'M'},
};

TEST_F(FlashStoreInterfaceTest, LoadAreaOverMainAndBackupStates) {
  for (const LoadCase &c : kLoadCases) {
    SCOPED_TRACE(c.name);
    Restart();
    if (c.main != kErased) PutArea(kMainOffset, StoreArea(static_cast<uint8_t>(c.main), 1));
    if (c.backup >= 0) PutArea(kBackupOffset, StoreArea(static_cast<uint8_t>(c.backup), 2));
    Configure(c.backup != kNoBackup);
    // A value the load cannot produce here, so an output that was never written is noticed. The
    // load must set it to 0 even when it fails to find a usable area.
    UINT32 first = 0xDEAD;
    EXPECT_EQ(Load(c.readOnly, &first), c.status);

    EXPECT_EQ(gDriverState.FlashStore.ActiveArea, c.active == 'M' ? kMainAddress : kBackupAddress);
    if (c.backup != kNoBackup) {
      EXPECT_EQ(gDriverState.FlashStore.BackupArea, c.active == 'M' ? kBackupAddress : kMainAddress);
      EXPECT_EQ(StoredStateAt(kBackupOffset), c.backupAfter);
    } else {
      EXPECT_EQ(gDriverState.FlashStore.BackupArea, 0u);
    }
    EXPECT_EQ(StoredStateAt(kMainOffset), c.mainAfter);
    EXPECT_TRUE(ImageMatchesFlash(image_));
    EXPECT_EQ(first, c.content == '-' ? 0u : 96u);
    if (c.content == 'M' || c.content == 'B') {
      // The expected image is built with the state after the load, because adopting changes that
      // byte in flash and in the image alike. The seed tells which area the records came from.
      Bytes expected = c.content == 'M' ? StoreArea(static_cast<uint8_t>(c.mainAfter), 1)
                                        : StoreArea(static_cast<uint8_t>(c.backupAfter), 2);
      EXPECT_EQ(image_, expected);
    } else if (c.content == 'E') {
      EXPECT_EQ(GetAreaState(image_.data()), AREA_STATE_IN_USE);
      EXPECT_TRUE(EnsureAreaHeader(image_.data(), image_.size(), false));
      EXPECT_EQ(std::count(image_.begin() + 96, image_.end(), 0xFF), static_cast<ptrdiff_t>(kAreaSize - 96))
          << "no records";
      EXPECT_EQ(ProgressReports(), 1u);
    }
    // EFI warnings are not errors for this macro, so adopted and rebuilt stores are checked as
    // well. Only the EFI_VOLUME_CORRUPTED rows are left out.
    if (!EFI_ERROR(c.status)) {
      EXPECT_EQ(io()->CheckArea(io(), image_.data()), EFI_SUCCESS) << "a loaded store passes the check";
    }
    if (c.readOnly || c.status == EFI_SUCCESS) {
      EXPECT_EQ(ChangeOps(), 0u) << "read-only loads and plain choices of an area write nothing";
    }
  }
}

// Going from 0xF8 to 0xF0 clears a single bit, so adopting needs no erase and cannot harm the
// records. The write permission is opened and closed once around it.
TEST_F(FlashStoreInterfaceTest, AdoptingProgramsOnlyTheStateByte) {
  PutArea(kMainOffset, StoreArea(kStoredInUse, 1));
  PutArea(kBackupOffset, StoreArea(kStoredNotAdopted, 2));
  Configure(true);
  EXPECT_EQ(Load(), EFI_WARN_STALE_DATA);
  EXPECT_EQ(device().Totals().programOps, 1u);
  EXPECT_EQ(device().Totals().bytesProgrammed, 1u);
  EXPECT_EQ(device().Totals().eraseOps, 0u);
  EXPECT_EQ(image_[95], 0xF0);
  EXPECT_EQ(access().EnableCalls(), 1u);
  EXPECT_EQ(access().DisableCalls(), 1u);
}

TEST_F(FlashStoreInterfaceTest, LoadAreaSizeLimits) {
  PutArea(kMainOffset, StoreArea(kStoredInUse, 1));
  PutArea(kBackupOffset, StoreArea(kStoredSuperseded, 2));
  struct Case {
    size_t size;
    bool withBackup;
    EFI_STATUS status;
    uint64_t reads;
  };
  // The image doubles as the probe buffer, 256 bytes for each configured area. So 300 bytes with a
  // backup allow the first probe but not the second, hence one read. With 512 bytes both probes
  // and the full read happen, and only then does the FvLength of 0x10000 fail to match the size.
  const Case cases[] = {
      {0, false, EFI_OUT_OF_RESOURCES, 0},   {255, false, EFI_OUT_OF_RESOURCES, 0},
      {255, true, EFI_OUT_OF_RESOURCES, 0},  {300, true, EFI_OUT_OF_RESOURCES, 1},
      {511, true, EFI_OUT_OF_RESOURCES, 1},  {512, true, EFI_INVALID_PARAMETER, 3},
      {256, false, EFI_INVALID_PARAMETER, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << (c.withBackup ? " with backup" : ""));
    Configure(c.withBackup);
    Bytes image(c.size);
    uint64_t reads = device().Totals().readOps;
    EXPECT_EQ(io()->LoadArea(io(), image.data(), image.size(), false, nullptr), c.status);
    EXPECT_EQ(device().Totals().readOps - reads, c.reads);
  }
  EXPECT_EQ(ChangeOps(), 0u);
}

TEST_F(FlashStoreInterfaceTest, ASmallAreaWithItsOwnLength) {
  // An area of 300 bytes (FvLength 300): probes and records stay inside the 300-byte image.
  Bytes area = MakeArea(300);
  // The records cover 96 to 195 and the rest stays 0xFF. The header gives 300 as its length, so
  // the length check passes although the area is far smaller than a flash page.
  FillRecords(area, 96, 100, 3);
  PutArea(kMainOffset, area);
  Configure(false);
  Bytes image(300);
  UINT32 first = 0;
  EXPECT_EQ(io()->LoadArea(io(), image.data(), image.size(), false, &first), EFI_SUCCESS);
  EXPECT_EQ(first, 96u);
  EXPECT_EQ(image, area);
  EXPECT_TRUE(ImageMatchesFlash(image));
}

TEST_F(FlashStoreInterfaceTest, AHeaderReachingPastASmallImageIsNoHeader) {
  // ExtHeaderOffset 212 with ExtHeaderSize 160 puts the state byte at 399: past an image of 300.
  Bytes area = MakeArea(kFlashPage, {.extOffset = 212, .extSize = 160, .fvLength = 300});
  PutArea(kMainOffset, area);
  Configure(false);
  Bytes image(300);  // exactly Size bytes: ASan catches any read past it
  UINT32 first = 1;
  // The read-only load comes first because it must leave flash as it is. The second call then
  // meets the same unusable header and may rebuild it.
  EXPECT_EQ(io()->LoadArea(io(), image.data(), image.size(), true, &first), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(io()->LoadArea(io(), image.data(), image.size(), false, &first), EFI_WARN_WRITE_FAILURE)
      << "rebuilt with a header that fits";
  EXPECT_EQ(first, 96u);
  EXPECT_EQ(GetAreaHeaderEndWithin(image.data(), image.size()), 72u);
  EXPECT_TRUE(ImageMatchesFlash(image));
  // The rebuild erases a whole page although the area has only 300 bytes. The bytes from 376 to
  // 399 still hold the old FFS file header, so this comparison covers more than erased bytes.
  EXPECT_EQ(AreaBytes(kMainOffset + 300, kFlashPage - 300), Bytes(area.begin() + 300, area.end()))
      << "the rest of the page was kept";
}

TEST_F(FlashStoreInterfaceTest, LongHeadersAreProbedAtTheirOwnStateByte) {
  // H = 376: the state byte (399) lies past the 256-byte probe of each area.
  HeaderLayout longHeader{.extOffset = 212, .extSize = 160};
  PutArea(kMainOffset, StoreArea(kStoredSuperseded, 1, longHeader));
  PutArea(kBackupOffset, StoreArea(kStoredInUse, 2, longHeader));
  Configure(true);
  UINT32 first = 0;
  EXPECT_EQ(Load(false, &first), EFI_SUCCESS);
  EXPECT_EQ(gDriverState.FlashStore.ActiveArea, kBackupAddress) << "the in-use backup wins over the superseded main";
  EXPECT_EQ(first, 400u);
  EXPECT_EQ(image_, StoreArea(kStoredInUse, 2, longHeader));

  // Mixed layouts: each area is probed with its own header.
  Restart();
  // The main area uses the long layout and the backup the plain one. Using one area's header end
  // for both would read the wrong byte as the state of the other.
  PutArea(kMainOffset, StoreArea(kStoredRebuilding, 1, longHeader));
  PutArea(kBackupOffset, StoreArea(kStoredInUse, 2));
  Configure(true);
  EXPECT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(gDriverState.FlashStore.ActiveArea, kBackupAddress);
  Restart();
  PutArea(kMainOffset, StoreArea(kStoredInUse, 1));
  PutArea(kBackupOffset, StoreArea(kStoredNotAdopted, 2, longHeader));
  Configure(true);
  EXPECT_EQ(Load(), EFI_WARN_STALE_DATA);
  EXPECT_EQ(gDriverState.FlashStore.ActiveArea, kBackupAddress);
  EXPECT_EQ(StoredStateAt(kBackupOffset, 376), kStoredInUse);
}

TEST_F(FlashStoreInterfaceTest, LongHeadersInASmallImageWithBackup) {
  // Size 600 with a backup: the backup's probe sits at 256..511 of the image and its header's
  // state byte at 399 of the area, past both the probe and (at 256 + 399) the image end.
  HeaderLayout longHeader{.extOffset = 212, .extSize = 160, .fvLength = 600};
  Bytes main = MakeArea(600, {.extOffset = 212, .extSize = 160, .stored = kStoredSuperseded, .fvLength = 600});
  Bytes backup = MakeArea(600, longHeader);
  PutArea(kMainOffset, main);
  PutArea(kBackupOffset, backup);
  Configure(true);
  Bytes image(600);
  // The backup's content must replace the whole image, including the first 512 bytes that held the
  // two probes.
  EXPECT_EQ(io()->LoadArea(io(), image.data(), image.size(), false, nullptr), EFI_SUCCESS);
  EXPECT_EQ(gDriverState.FlashStore.ActiveArea, kBackupAddress);
  EXPECT_EQ(image, backup);
}

TEST_F(FlashStoreInterfaceTest, LoadAreaReturnsAFailedRead) {
  PutArea(kMainOffset, StoreArea(kStoredInUse, 1));
  PutArea(kBackupOffset, StoreArea(kStoredSuperseded, 2));
  // A load with a backup area makes three reads: the probe of each area, then the full read of the
  // chosen one. The device is not restarted between rounds, so the good load at the end also shows
  // that a failed one leaves nothing behind that hinders the next.
  for (uint64_t nth : {1, 2, 3}) {
    SCOPED_TRACE(nth);
    Configure(true);
    device().FailNth(NorFlash::Op::Read, nth);
    EXPECT_EQ(Load(), EFI_DEVICE_ERROR);
  }
  Configure(true);
  EXPECT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(ChangeOps(), 0u);
}

TEST_F(FlashStoreInterfaceTest, AWrongFvLengthIsInvalidAndNotAdopted) {
  // The header claims 0x20000 bytes for an area of 0x10000. The length has to be checked before
  // adoption, or the state byte would already have been changed in flash when the load is turned
  // down.
  PutArea(kMainOffset, StoreArea(kStoredNotAdopted, 1, {.fvLength = 2 * kAreaSize}));
  Configure(false);
  EXPECT_EQ(Load(), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StoredStateAt(kMainOffset), kStoredNotAdopted);
  EXPECT_EQ(ChangeOps(), 0u);
  // Read-only, unusable: the length check still applies.
  Restart();
  PutArea(kMainOffset, Bytes(kAreaSize, 0xFF));
  Configure(false);
  // An erased area has an FvLength of all ones, which does not match the size either. The status
  // shows that the missing state is judged first.
  EXPECT_EQ(Load(true), EFI_VOLUME_CORRUPTED) << "an unusable area is not judged by its FvLength";
}

TEST_F(FlashStoreInterfaceTest, AdoptionFailures) {
  struct Case {
    const char *name;
    bool failEnable;
    size_t programDone;  // with failEnable false: the state program fails
  };
  // Adoption can fail before the program or in it. Both ways the load returns an error, makes one
  // report and leaves the state at 0xF8 in flash and image, so a later load can try the adoption
  // again.
  for (const Case &c : {Case{"EnableWrites fails", true, 0}, Case{"the state program fails", false, 0}}) {
    SCOPED_TRACE(c.name);
    Restart();
    PutArea(kMainOffset, StoreArea(kStoredNotAdopted, 1));
    Configure(false);
    if (c.failEnable) {
      access().FailEnableWrites(1);
    } else {
      device().FailNth(NorFlash::Op::Program, 1, c.programDone);
    }
    EXPECT_EQ(Load(), EFI_DEVICE_ERROR);
    EXPECT_TRUE(ImageMatchesFlash(image_));
    EXPECT_EQ(image_[95], kStoredNotAdopted);
    EXPECT_EQ(FailureReports(), 1u);
  }
}

// Both areas are erased, so LoadArea runs the rebuild by itself. When it works this gives
// EFI_WARN_WRITE_FAILURE, as in the load table; a failure at any of these steps must turn that
// into EFI_DEVICE_ERROR.
TEST_F(FlashStoreInterfaceTest, AFailedRebuildIsADeviceError) {
  for (int step = 0; step < 4; ++step) {
    SCOPED_TRACE(step);
    Restart();
    Configure(true);
    switch (step) {
      case 0: access().FailEnableWrites(1); break;
      case 1: device().FailNth(NorFlash::Op::Erase, 1); break;
      case 2: device().FailNth(NorFlash::Op::Program, 1, 50); break;
      case 3: access().FailEnableWrites(3); break;  // EndRewrite's mark of the old area
    }
    EXPECT_EQ(Load(), EFI_DEVICE_ERROR);
    EXPECT_TRUE(ImageMatchesFlash(image_));
  }
}

// ---- BeginRewrite / EndRewrite ----

TEST_F(FlashStoreInterfaceTest, FullRewriteWithABackupArea) {
  LoadStore(true);
  // Kept to prove that the old records survive until the new area is complete. A reset in the
  // middle of the rewrite can then still fall back on them.
  const Bytes oldMain = AreaBytes(kMainOffset);

  ASSERT_EQ(io()->BeginRewrite(io(), image_.data(), image_.size()), EFI_SUCCESS);
  EXPECT_EQ(ProgressReports(), 1u);
  EXPECT_EQ(gDriverState.FlashStore.ActiveArea, kBackupAddress);
  EXPECT_EQ(gDriverState.FlashStore.BackupArea, kMainAddress);
  EXPECT_TRUE(ImageMatchesFlash(image_));
  Bytes expected = MakeArea(kAreaSize, {.stored = kStoredRebuilding});
  EXPECT_EQ(image_, expected) << "header (state 0xFC), FFS file header, then 0xFF";
  EXPECT_EQ(AreaBytes(kMainOffset), oldMain) << "the old area stays as it was";

  Bytes records(0x2000);
  for (size_t i = 0; i < records.size(); ++i) records[i] = static_cast<uint8_t>(i % 0xFD);
  // During a rewrite with a backup area WriteRange changes only the image. The two adjoining
  // writes cover 96 to 0x205F, and image and flash differ until EndRewrite programs the collected
  // bytes.
  ASSERT_TRUE(io()->BeginWrite(io(), nullptr, 0));
  ASSERT_TRUE(io()->WriteRange(io(), image_.data() + 96, 0x1000, records.data()));
  ASSERT_TRUE(io()->WriteRange(io(), image_.data() + 96 + 0x1000, 0x1000, records.data() + 0x1000));
  io()->EndWrite(io(), nullptr, 0);

  EXPECT_EQ(AreaBytes(kBackupOffset), expected) << "the records wait until the rewrite ends";
  uint64_t programs = device().Totals().programOps;
  ASSERT_EQ(io()->EndRewrite(io(), false, image_.data()), EFI_SUCCESS);
  // 0x2000 bytes from offset 96: a run to the first page boundary, then whole pages.
  constexpr uint64_t kRuns = (96 + 0x2000 + FLASH_PROGRAM_PAGE_SIZE - 1) / FLASH_PROGRAM_PAGE_SIZE;
  EXPECT_EQ(device().Totals().programOps, programs + kRuns + 2)
      << "the records in page-sized runs, then one state byte in each area";
  EXPECT_EQ(StoredStateAt(kMainOffset), kStoredSuperseded);
  EXPECT_EQ(StoredStateAt(kBackupOffset), kStoredInUse);
  EXPECT_EQ(image_[95], kStoredInUse);
  EXPECT_TRUE(ImageMatchesFlash(image_));
  // The old area is only marked, from 0xF0 to 0xE0, and not erased. Its records stay in flash
  // until a later rewrite needs the space.
  Bytes oldWithMark = oldMain;
  oldWithMark[95] = kStoredSuperseded;
  EXPECT_EQ(AreaBytes(kMainOffset), oldWithMark) << "only the old area's state byte changed";

  // The next boot loads the new area.
  Bytes rewritten = image_;
  Reboot();
  // This names the main area as active again, as set-up does. The load has to find the newer area
  // from the state bytes and swap the two addresses itself. The image was zeroed by the reboot,
  // which is why a copy was taken.
  Configure(true);
  ASSERT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(gDriverState.FlashStore.ActiveArea, kBackupAddress);
  EXPECT_EQ(image_, rewritten);

  // A second rewrite goes back into the main area.
  ASSERT_EQ(io()->BeginRewrite(io(), image_.data(), image_.size()), EFI_SUCCESS);
  EXPECT_EQ(gDriverState.FlashStore.ActiveArea, kMainAddress);
  EXPECT_EQ(StoredStateAt(kMainOffset), kStoredRebuilding);
  ASSERT_EQ(io()->EndRewrite(io(), false, image_.data()), EFI_SUCCESS);
  EXPECT_EQ(StoredStateAt(kMainOffset), kStoredInUse);
  EXPECT_EQ(StoredStateAt(kBackupOffset), kStoredSuperseded);
  EXPECT_TRUE(ImageMatchesFlash(image_));
}

TEST_F(FlashStoreInterfaceTest, FailedRunOfARewriteLeavesTheOldAreaInUse) {
  LoadStore(true);
  const Bytes oldMain = AreaBytes(kMainOffset);
  ASSERT_EQ(io()->BeginRewrite(io(), image_.data(), image_.size()), EFI_SUCCESS);
  Bytes records(0x800, 0x5A);
  ASSERT_TRUE(io()->BeginWrite(io(), nullptr, 0));
  ASSERT_TRUE(io()->WriteRange(io(), image_.data() + 96, records.size(), records.data()));
  io()->EndWrite(io(), nullptr, 0);
  // At this point the records exist only in the image. The first two runs and 17 bytes of the
  // third reach flash, so the image must lose the remaining records again to match.
  device().FailNth(NorFlash::Op::Program, 3, 17);  // the third run, part-way
  EXPECT_EQ(io()->EndRewrite(io(), false, image_.data()), EFI_DEVICE_ERROR);
  EXPECT_TRUE(ImageMatchesFlash(image_)) << "the image shows what the new area holds";
  EXPECT_EQ(StoredStateAt(kBackupOffset), kStoredRebuilding) << "the new area is never marked";
  // The caller has to end the failed rewrite with the abandon flag set. Only this call gives the
  // main area its role back.
  EXPECT_EQ(io()->EndRewrite(io(), true, image_.data()), EFI_SUCCESS);
  EXPECT_EQ(gFlashStoreInterface.ActiveArea, kMainAddress);
  EXPECT_EQ(AreaBytes(kMainOffset), oldMain) << "the old area is untouched and stays in use";
}

TEST_F(FlashStoreInterfaceTest, FullRewriteWithoutABackupAreaRewritesInPlace) {
  LoadStore(false);
  ASSERT_EQ(io()->BeginRewrite(io(), image_.data(), image_.size()), EFI_SUCCESS);
  EXPECT_EQ(gDriverState.FlashStore.ActiveArea, kMainAddress);
  // Without a second area the old records are erased as soon as the rewrite begins. The state
  // stays 0xF0 throughout, so there is nothing to mark at the end.
  EXPECT_EQ(image_, MakeArea(kAreaSize, {.stored = kStoredInUse})) << "the header keeps its state 0xF0";
  EXPECT_TRUE(ImageMatchesFlash(image_));
  NorFlash::Counters before = device().Totals();
  // Both ways of ending are accepted and neither touches flash. Abandoning an in-place rewrite
  // does not bring the records back.
  EXPECT_EQ(io()->EndRewrite(io(), false, image_.data()), EFI_SUCCESS);
  EXPECT_EQ(io()->EndRewrite(io(), true, image_.data()), EFI_SUCCESS);
  EXPECT_EQ(device().Totals().programOps + device().Totals().eraseOps, before.programOps + before.eraseOps);
  EXPECT_EQ(access().EnableCalls(), 1u);
}

TEST_F(FlashStoreInterfaceTest, AnAbandonedRewriteGivesTheAreasTheirRolesBack) {
  LoadStore(true);
  const Bytes oldMain = AreaBytes(kMainOffset);
  ASSERT_EQ(io()->BeginRewrite(io(), image_.data(), image_.size()), EFI_SUCCESS);
  uint64_t changes = ChangeOps();
  EXPECT_EQ(io()->EndRewrite(io(), true, image_.data()), EFI_SUCCESS);
  EXPECT_EQ(ChangeOps(), changes);
  EXPECT_EQ(gDriverState.FlashStore.ActiveArea, kMainAddress);
  EXPECT_EQ(gDriverState.FlashStore.BackupArea, kBackupAddress);
  // Delta is the flash address minus the image address in unsigned arithmetic, so it must follow
  // whenever the active area changes. A stale value would send later writes into the abandoned
  // area.
  EXPECT_EQ(gDriverState.FlashStore.Delta, kMainAddress - reinterpret_cast<UINT64>(image_.data()));
  EXPECT_EQ(AreaBytes(kMainOffset), oldMain);
  // The image still shows the abandoned area, so the check sends the store to a reload.
  EXPECT_EQ(io()->CheckArea(io(), image_.data()), EFI_INVALID_PARAMETER);
}

TEST_F(FlashStoreInterfaceTest, RewriteRepairsABrokenHeaderInBothAreas) {
  // The length is 0x4000 where the area has 0x10000 bytes. The load returns an error but leaves
  // this content in the image, and the rewrite starts from there.
  PutArea(kMainOffset, StoreArea(kStoredInUse, 1, {.fvLength = 0x4000}));  // wrong FvLength
  PutArea(kBackupOffset, StoreArea(kStoredSuperseded, 2));
  Configure(true);
  ASSERT_EQ(Load(), EFI_INVALID_PARAMETER);
  ASSERT_EQ(io()->BeginRewrite(io(), image_.data(), image_.size()), EFI_SUCCESS);
  // The main area got the repaired header first (state 0xF0, no records), then the backup area
  // the same header in state 0xFC.
  Bytes repaired = MakeArea(kAreaSize, {.stored = kStoredInUse});
  EXPECT_EQ(AreaBytes(kMainOffset), repaired);
  repaired[95] = kStoredRebuilding;
  EXPECT_EQ(AreaBytes(kBackupOffset), repaired);
  EXPECT_TRUE(ImageMatchesFlash(image_));
  ASSERT_EQ(io()->EndRewrite(io(), false, image_.data()), EFI_SUCCESS);
  EXPECT_EQ(StoredStateAt(kMainOffset), kStoredSuperseded);
  EXPECT_EQ(StoredStateAt(kBackupOffset), kStoredInUse);
}

TEST_F(FlashStoreInterfaceTest, RewriteProgressIsReportedOnlyWhileBootServicesAreAvailable) {
  LoadStore(false);
  // Status codes go through a boot service, so the report is dropped once that flag is set. The
  // rewrite itself must still succeed.
  gDriverState.Flags.BootServicesEnded = 1;
  ASSERT_EQ(io()->BeginRewrite(io(), image_.data(), image_.size()), EFI_SUCCESS);
  EXPECT_EQ(ProgressReports(), 0u);
}

TEST_F(FlashStoreInterfaceTest, RewriteOfAnImageTooSmallForAHeader) {
  Configure(true);
  // The plain firmware volume header alone takes 72 bytes. The size has to be refused before
  // anything is written to the image or to flash.
  Bytes image(64, 0xFF);
  EXPECT_EQ(io()->BeginRewrite(io(), image.data(), image.size()), EFI_UNSUPPORTED);
  EXPECT_EQ(image, Bytes(64, 0xFF));
  EXPECT_EQ(ChangeOps(), 0u);
}

TEST_F(FlashStoreInterfaceTest, EndRewriteFailures) {
  // No header in the image: GetStateUpdate's error, nothing written.
  LoadStore(true);
  ASSERT_EQ(io()->BeginRewrite(io(), image_.data(), image_.size()), EFI_SUCCESS);
  Bytes saved = image_;
  // Clearing the first signature byte in memory makes the header invalid while flash stays good.
  // The copy is put back afterwards so that the same rewrite can be ended again: a failed
  // EndRewrite does not close it.
  image_[40] = 0;
  uint64_t changes = ChangeOps();
  EXPECT_EQ(io()->EndRewrite(io(), false, image_.data()), EFI_DEVICE_ERROR);
  EXPECT_EQ(ChangeOps(), changes);
  image_ = saved;

  // EnableWrites fails: reported, nothing written.
  access().FailEnableWrites(1);
  EXPECT_EQ(io()->EndRewrite(io(), false, image_.data()), EFI_DEVICE_ERROR);
  EXPECT_EQ(ChangeOps(), changes);
  EXPECT_EQ(FailureReports(), 1u);

  // Marking the new area fails: the image shows what flash holds.
  device().FailNth(NorFlash::Op::Program, 2);
  EXPECT_EQ(io()->EndRewrite(io(), false, image_.data()), EFI_DEVICE_ERROR);
  EXPECT_EQ(StoredStateAt(kMainOffset), kStoredSuperseded);
  EXPECT_EQ(StoredStateAt(kBackupOffset), kStoredRebuilding);
  EXPECT_TRUE(ImageMatchesFlash(image_));

  // After ExitBootServices a failed EnableWrites is not reported.
  gDriverState.Flags.BootServicesEnded = 1;
  // Earlier steps have already made reports, so the count is compared with its value just before
  // the call.
  size_t reports = FailureReports();
  access().FailEnableWrites(1);
  EXPECT_EQ(io()->EndRewrite(io(), false, image_.data()), EFI_DEVICE_ERROR);
  EXPECT_EQ(FailureReports(), reports);
}

// ---- ConvertPointers ----

TEST_F(FlashStoreInterfaceTest, ConvertPointersConvertsEveryPointerInSlotOrder) {
  for (bool withBackup : {true, false}) {
    SCOPED_TRACE(withBackup);
    Restart();
    LoadStore(withBackup);
    // The platform's record may already hold conversions, so only the entries from here on are
    // compared.
    size_t first = platform_.Conversions().size();
    // Only the address of this buffer matters. It stands for the image's new place and enters the
    // calculation of Delta, so it need not be as large as an area.
    Bytes newImage(16);
    EXPECT_EQ(io()->ConvertPointers(io(), newImage.data()), EFI_SUCCESS);
    FLASH_STORE_INTERFACE &f = gDriverState.FlashStore;
    // The list holds the addresses of the pointer slots, not the pointers in them. With a backup
    // area there are 12 entries, namely two areas, the protocol and nine operations; without one
    // there are 11.
    std::vector<void *> expected = {&f.ActiveArea};
    if (withBackup) expected.push_back(&f.BackupArea);
    VAR_STORE_INTERFACE &ops = f.Interface;
    for (void *p : std::initializer_list<void *>{&f.Flash, &ops.BeginWrite, &ops.EndWrite, &ops.EraseRange,
                                                 &ops.WriteRange, &ops.BeginRewrite, &ops.EndRewrite,
                                                 &ops.ConvertPointers, &ops.CheckArea, &ops.LoadArea}) {
      expected.push_back(p);
    }
    const auto &conversions = platform_.Conversions();
    ASSERT_EQ(conversions.size() - first, expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(static_cast<void *>(conversions[first + i].address), expected[i]) << i;
      // A disposition of 0 means that a null pointer is not acceptable to the conversion service.
      // An unset BackupArea must therefore be skipped and not passed on.
      EXPECT_EQ(conversions[first + i].debugDisposition, 0u);
    }
    // Delta is a difference and not a pointer, so it is computed anew and not converted. That has
    // to happen after ActiveArea has its new value.
    EXPECT_EQ(f.Delta, f.ActiveArea - reinterpret_cast<UINT64>(newImage.data()));
  }
}

}  // namespace
}  // namespace nvram_test
