// The flash primitives ProgramFlash and EraseFlashRange over the flash access protocol.
#include <gtest/gtest.h>

#include "driver/driver_state.h"
#include "flash_store_fixture.h"

namespace nvram_test {
namespace {

// Runs ProgramFlash and EraseFlashRange against a simulated flash device and judges them by the
// device's bytes, its operation counters and the failure reports. SetUp fills both areas with a
// pattern, keeps the whole device content in before_ and enables writes; the tests then inject
// faults, make a call and compare the device with before_. A test that attaches a device again has
// to enable writes again before it erases. gDriverState is shared with the driver: tests change
// its scratch block or its boot services flag to steer the primitives.
class FlashPrimitivesTest : public FlashStoreTest {
 protected:
  void SetUp() override {
    FlashStoreTest::SetUp();
    // Distinct content in both areas, so that any lost byte shows.
    for (uint64_t offset : {kMainOffset, kBackupOffset}) {
      for (size_t i = 0; i < kAreaSize; ++i) {
        // The modulus keeps the pattern within 0 to 0xFE, so no filled byte looks erased. It
        // repeats after 255 bytes, not 256, so the same place in the next page differs: i = 0
        // gives 1, i = 4096 gives 209. Bytes restored to the wrong page therefore show.
        device().MutableBytes()[offset + i] = static_cast<uint8_t>((i * 13 + 1) % 0xFF);
      }
    }
    before_ = device().Frozen();
    ASSERT_EQ(flash()->EnableWrites(), EFI_SUCCESS);
  }
  void TearDown() override {
    // Also runs after tests that have already disabled writes, so a second call in a row has to be
    // harmless.
    flash()->DisableWrites();
    FlashStoreTest::TearDown();
  }

  // The device differs from its content at SetUp only inside [Offset, Offset + Size), which is
  // erased.
  ::testing::AssertionResult OnlyRangeErased(uint64_t offset, size_t size) const {
    auto now = device().Bytes();
    for (size_t i = 0; i < now.size(); ++i) {
      // The offset counts from the start of the device; it is not a flash address as the
      // primitives take it.
      bool inside = i >= offset && i < offset + size;
      uint8_t expected = inside ? 0xFF : before_[i];
      if (now[i] != expected) {
        return ::testing::AssertionFailure() << "device byte 0x" << std::hex << i << " is 0x" << int(now[i])
                                             << ", expected 0x" << int(expected);
      }
    }
    return ::testing::AssertionSuccess();
  }
  bool Unchanged() const { return device().Frozen() == before_; }

  Bytes before_;
};

TEST_F(FlashPrimitivesTest, ProgramFlashWritesTheBytes) {
  // Programming NOR flash can only clear bits, so the target must be erased first. The pattern
  // holds 0x0E at 0x100, and 0x12 needs bit 4, which is clear there.
  device().MutableBytes()[kMainOffset + 0x100] = 0xFF;
  device().MutableBytes()[kMainOffset + 0x101] = 0xFF;
  const uint8_t data[2] = {0x12, 0x34};
  EXPECT_TRUE(ProgramFlash(flash(), kMainAddress + 0x100, 2, data));
  EXPECT_EQ(device().Bytes()[kMainOffset + 0x100], 0x12);
  EXPECT_EQ(device().Bytes()[kMainOffset + 0x101], 0x34);
  EXPECT_EQ(device().Totals().programOps, 1u);
  EXPECT_EQ(FailureReports(), 0u);
}

TEST_F(FlashPrimitivesTest, ProgramFlashOfNothingMakesNoCall) {
  EXPECT_TRUE(ProgramFlash(flash(), kMainAddress, 0, nullptr));
  EXPECT_EQ(device().Totals().programOps, 0u);
  // With writes disabled, a program call that reached the protocol would be counted as refused; a
  // count of zero shows that the empty request ends before it.
  flash()->DisableWrites();
  EXPECT_TRUE(ProgramFlash(flash(), kMainAddress, 0, nullptr)) << "not even a refused one";
  EXPECT_EQ(access().RefusedCalls(), 0u);
}

TEST_F(FlashPrimitivesTest, ProgramFlashFailureIsReportedOnlyWhileBootServicesAreAvailable) {
  // Zero can be programmed over any content without an erase, so only the injected fault can make
  // the call fail.
  const uint8_t zero = 0;
  device().FailNth(NorFlash::Op::Program, 1);
  EXPECT_FALSE(ProgramFlash(flash(), kMainAddress, 1, &zero));
  ASSERT_EQ(FailureReports(), 1u);
  const StatusCodeRecorder::Report &r = recorder_.Reports().back();
  EXPECT_EQ(r.instance, 0u);
  EXPECT_FALSE(r.hasCallerId);
  EXPECT_FALSE(r.hasData);

  gDriverState.Flags.BootServicesEnded = 1;
  // The count starts anew when the fault is armed: 1 means the next program, although one was
  // already attempted above.
  device().FailNth(NorFlash::Op::Program, 1);
  EXPECT_FALSE(ProgramFlash(flash(), kMainAddress, 1, &zero));
  EXPECT_EQ(FailureReports(), 1u) << "no report after ExitBootServices";
}

TEST_F(FlashPrimitivesTest, AFailedReportIsIgnored) {
  recorder_.FailReports(EFI_DEVICE_ERROR);
  const uint8_t zero = 0;
  device().FailNth(NorFlash::Op::Program, 1);
  EXPECT_FALSE(ProgramFlash(flash(), kMainAddress, 1, &zero));
  // The recorder keeps the report it answered with an error; a single entry shows that the report
  // is not retried.
  EXPECT_EQ(recorder_.Reports().size(), 1u);
}

// Page preservation: which bytes are saved, how they are read and programmed back.
struct EraseCase {
  const char *name;
  // The test adds kMainOffset, so these values count from the start of the main area.
  uint64_t offset;  // device offset of the range
  uint64_t size;
  // Head, size and tail add up to whole pages: 16 + 32 + 4048 = 4096 in the first case.
  uint64_t head, tail;  // bytes saved before and after the range
  uint64_t pages;       // pages the erase touches
};

// Head and tail share one scratch slot, so the case across a page boundary needs the largest:
// 0xFF0 + 0xFE0 = 8144 bytes.
const EraseCase kEraseCases[] = {
    {"0x1010/0x20, unaligned at both ends", 0x1010, 0x20, 16, 4048, 1},
    {"aligned page", 0x1000, 0x1000, 0, 0, 1},
    {"aligned two pages", 0x2000, 0x2000, 0, 0, 2},
    {"one byte at a page start", 0x3000, 1, 0, 4095, 1},
    {"one byte at a page end", 0x3FFF, 1, 4095, 0, 1},
    {"from mid page to page end", 0x1800, 0x800, 0x800, 0, 1},
    {"from page start to mid page", 0x1000, 0x800, 0, 0x800, 1},
    {"across a page boundary", 0x0FF0, 0x30, 0xFF0, 0xFE0, 2},
    {"over three pages, unaligned", 0x1004, 0x2008, 4, 0xFF4, 3},
};

TEST_F(FlashPrimitivesTest, EraseFlashRangeKeepsTheRestOfItsPages) {
  for (const EraseCase &c : kEraseCases) {
    SCOPED_TRACE(c.name);
    // Every case needs the original content and counters at zero, since the exact counts below
    // would otherwise add up over the cases.
    Attach(before_);
    ASSERT_EQ(flash()->EnableWrites(), EFI_SUCCESS);
    uint64_t offset = kMainOffset + c.offset;
    EXPECT_TRUE(EraseFlashRange(flash(), kFlashBase + offset, c.size));
    EXPECT_TRUE(OnlyRangeErased(offset, c.size));
    NorFlash::Counters t = device().Totals();
    EXPECT_EQ(t.readOps, (c.head > 0 ? 1u : 0u) + (c.tail > 0 ? 1u : 0u));
    EXPECT_EQ(t.bytesRead, c.head + c.tail) << "saves exactly the outside bytes";
    EXPECT_EQ(t.eraseOps, 1u);
    EXPECT_EQ(t.pagesErased, c.pages);
    EXPECT_EQ(t.programOps, t.readOps) << "programs back what it saved";
    EXPECT_EQ(t.bytesProgrammed, c.head + c.tail);
    EXPECT_EQ(t.programFaults, 0u);
    EXPECT_EQ(ScratchSlotsInUse(), 0u);
    EXPECT_EQ(FailureReports(), 0u);
    flash()->DisableWrites();
  }
}

TEST_F(FlashPrimitivesTest, EraseFlashRangeOfNothingIsSuccess) {
  // The address is unaligned on purpose: without an early exit for size 0, there would be bytes
  // around it to save.
  EXPECT_TRUE(EraseFlashRange(flash(), kMainAddress + 0x10, 0));
  EXPECT_EQ(device().Totals().eraseOps + device().Totals().readOps, 0u);
}

TEST_F(FlashPrimitivesTest, EraseFlashRangeNeedsAScratchSlotForUnalignedRanges) {
  gDriverState.StoreTable.ScratchBlock = nullptr;
  gDriverState.StoreTable.ScratchBlockSize = 0;
  EXPECT_FALSE(EraseFlashRange(flash(), kMainAddress + 0x1010, 0x20));
  EXPECT_TRUE(Unchanged());
  EXPECT_EQ(device().Totals().eraseOps, 0u);
  EXPECT_TRUE(EraseFlashRange(flash(), kMainAddress + 0x1000, 0x1000)) << "an aligned range needs none";
}

TEST_F(FlashPrimitivesTest, EraseFlashRangeFailsWhenAllSlotsAreTaken) {
  void *a = TakeScratch(1);
  void *b = TakeScratch(1);
  void *c = TakeScratch(1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(TakeScratch(1), nullptr) << "a fourth slot without a release";
  EXPECT_FALSE(EraseFlashRange(flash(), kMainAddress + 0x1010, 0x20));
  EXPECT_TRUE(Unchanged());
  // One free slot is enough, even with bytes to save on both sides of the range.
  ReleaseScratch(b);
  EXPECT_TRUE(EraseFlashRange(flash(), kMainAddress + 0x1010, 0x20));
  EXPECT_EQ(ScratchSlotsInUse(), 2u) << "the slot it borrowed went back";
  ReleaseScratch(a);
  ReleaseScratch(c);
}

TEST_F(FlashPrimitivesTest, EraseFlashRangeWithASlotTooSmall) {
  // The block is divided into three slots, hence 1 KiB each.
  scratch_.assign(3 * 1024, 0);
  gDriverState.StoreTable.ScratchBlock = scratch_.data();
  gDriverState.StoreTable.ScratchBlockSize = static_cast<UINT32>(scratch_.size());
  EXPECT_FALSE(EraseFlashRange(flash(), kMainAddress + 0x1010, 0x20)) << "4064 bytes to save, slots of 1 KiB";
  EXPECT_TRUE(Unchanged());
  // The tail is 4096 - 16 - 3072 = 1008 bytes, so the slot is filled to its last byte and the size
  // check must accept equality.
  EXPECT_TRUE(EraseFlashRange(flash(), kMainAddress + 0x1010, 0xC00)) << "16 + 1008 bytes fit a 1 KiB slot";
}

TEST_F(FlashPrimitivesTest, AFailedSaveLeavesFlashAlone) {
  // Read 1 saves the head and read 2 the tail. Both must succeed before the erase, after which
  // flash no longer holds those bytes.
  for (uint64_t nth : {1, 2}) {
    SCOPED_TRACE(nth);
    Attach(before_);
    ASSERT_EQ(flash()->EnableWrites(), EFI_SUCCESS);
    device().FailNth(NorFlash::Op::Read, nth);
    EXPECT_FALSE(EraseFlashRange(flash(), kMainAddress + 0x1010, 0x20));
    EXPECT_TRUE(Unchanged());
    EXPECT_EQ(device().Totals().eraseOps, 0u);
    EXPECT_EQ(ScratchSlotsInUse(), 0u);
    flash()->DisableWrites();
  }
}

TEST_F(FlashPrimitivesTest, EraseFailureIsReportedAlsoAfterExitBootServices) {
  device().FailNth(NorFlash::Op::Erase, 1);
  EXPECT_FALSE(EraseFlashRange(flash(), kMainAddress + 0x1010, 0x20));
  EXPECT_EQ(FailureReports(), 1u);
  EXPECT_EQ(device().Totals().programOps, 0u) << "nothing is programmed back after a failed erase";
  EXPECT_EQ(ScratchSlotsInUse(), 0u);

  gDriverState.Flags.BootServicesEnded = 1;  // the status code protocol was located by the first report
  device().FailNth(NorFlash::Op::Erase, 1);
  // An aligned range saves and restores nothing, so the second report can only come from the
  // erase.
  EXPECT_FALSE(EraseFlashRange(flash(), kMainAddress + 0x1000, 0x1000));
  EXPECT_EQ(FailureReports(), 2u);
}

TEST_F(FlashPrimitivesTest, RestoreFailureIsReportedByBothLayersWhileBooting) {
  // The failed program reports (while boot services are available), and so does EraseFlashRange.
  device().FailNth(NorFlash::Op::Program, 1);
  EXPECT_FALSE(EraseFlashRange(flash(), kMainAddress + 0x1010, 0x20));
  EXPECT_EQ(FailureReports(), 2u);
  EXPECT_EQ(device().Totals().programOps, 1u) << "the tail is not programmed after the head failed";

  gDriverState.Flags.BootServicesEnded = 1;
  // Program 2 is the tail, so here the head is restored first; ProgramFlash stays silent and the
  // total rises by one, from 2 to 3.
  device().FailNth(NorFlash::Op::Program, 2);
  EXPECT_FALSE(EraseFlashRange(flash(), kMainAddress + 0x1010, 0x20));
  EXPECT_EQ(FailureReports(), 3u) << "afterwards only EraseFlashRange reports";
  EXPECT_EQ(ScratchSlotsInUse(), 0u);
}

TEST_F(FlashPrimitivesTest, RefusedWritesFail) {
  flash()->DisableWrites();
  const uint8_t zero = 0;
  EXPECT_FALSE(ProgramFlash(flash(), kMainAddress, 1, &zero));
  EXPECT_FALSE(EraseFlashRange(flash(), kMainAddress + 0x1000, 0x1000));
  EXPECT_TRUE(Unchanged());
  checkDeviceOnTearDown_ = false;  // the refusals are what this test is about
}

}  // namespace
}  // namespace nvram_test
