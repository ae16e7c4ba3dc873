// The flash-backed store and the area header under faults: the invariant of the flash-backed store (after any failed
// flash operation, at any point, the memory image and its flash area are byte-identical), and
// the reset points of a full rewrite through the backup area.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "flash_store_fixture.h"
#include "persistence/area_header.h"

namespace nvram_test {
namespace {

constexpr size_t kOldRecords = 0x3000;  // record bytes of the loaded store, from offset 96
constexpr size_t kFree = 96 + kOldRecords;

Bytes StoreArea(size_t size, uint8_t stored, uint8_t seed, size_t records = kOldRecords) {
  Bytes area = MakeArea(size, {.stored = stored});
  FillRecords(area, 96, records, seed);
  return area;
}

// Record-like bytes for the rewritten store.
Bytes NewRecords(size_t length) {
  Bytes b(length);
  FillRecords(b, 0, length, 9);
  return b;
}

struct Outcome {
  bool failed = false;
  std::string step;
  bool inRewrite = false;  // the failure came between BeginRewrite and EndRewrite
};

class FlashStoreFaultTest : public FlashStoreTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool WithBackup() const { return GetParam(); }

  // A loaded store: main area in use with records (seed 1), backup superseded (seed 2).
  void Prepare() {
    Restart();
    PutArea(kMainOffset, StoreArea(kAreaSize, kStoredInUse, 1));
    if (WithBackup()) PutArea(kBackupOffset, StoreArea(kAreaSize, kStoredSuperseded, 2));
    Configure(WithBackup());
    ASSERT_EQ(io()->LoadArea(io(), image_.data(), image_.size(), false, nullptr), EFI_SUCCESS);
  }

  // One group of changes: BeginWrite, the WriteRange/EraseRange calls, EndWrite. Stops at the
  // first failure, as the record writers do, and closes the group.
  template <typename Body>
  bool Group(Outcome &o, const char *step, Body body) {
    if (!io()->BeginWrite(io(), nullptr, 0)) {
      o = {true, std::string(step) + ": BeginWrite", o.inRewrite};
      return false;
    }
    bool ok = body();
    io()->EndWrite(io(), nullptr, 0);
    if (!ok) o = {true, step, o.inRewrite};
    return ok;
  }

  // The sequence every fault is injected into: a record appended (signature last), a flag cleared,
  // an unaligned range erased across a page boundary, and a full rewrite of the store.
  Outcome Sequence() {
    Outcome o;
    UINT8 *image = image_.data();
    const Bytes body = NewRecords(60);
    const uint8_t signature[4] = {'N', 'V', 'A', 'R'};
    if (!Group(o, "append", [&] {
          return io()->WriteRange(io(), image + kFree + 4, body.size(), body.data()) &&
                 io()->WriteRange(io(), image + kFree, 4, signature);
        })) {
      return o;
    }
    const uint8_t cleared = static_cast<uint8_t>(image_[0x200] & 0x7F);
    if (!Group(o, "flag", [&] { return io()->WriteRange(io(), image + 0x200, 1, &cleared); })) return o;
    if (!Group(o, "erase", [&] { return io()->EraseRange(io(), image + 0x1FF0, 0x20); })) return o;

    beforeRewrite_ = image_;
    EFI_STATUS status = io()->BeginRewrite(io(), image, image_.size());
    if (EFI_ERROR(status)) return {true, "BeginRewrite", false};
    o.inRewrite = true;
    const Bytes records = NewRecords(0x1800);
    if (!Group(o, "rewrite records", [&] {
          return io()->WriteRange(io(), image + 96, 0x1000, records.data()) &&
                 io()->WriteRange(io(), image + 96 + 0x1000, 0x800, records.data() + 0x1000);
        })) {
      return o;
    }
    status = io()->EndRewrite(io(), false, image);
    if (EFI_ERROR(status)) return {true, "EndRewrite", true};
    return {};
  }

  // The failure of BeginRewrite after which the image deliberately keeps the store's records
  // instead of showing flash (see FlashBeginRewrite): in place, the header program failed after
  // the erase (memory is the only copy left, for SyncStoreWithFlash to write back).
  enum class Kept { kNone, kRecordsAfterHeader };

  Kept ExpectedKeep(const Outcome &o, bool programFailed) const {
    if (o.step == "BeginRewrite" && !WithBackup() && programFailed) return Kept::kRecordsAfterHeader;
    return Kept::kNone;
  }

  // After a failure: the invariant, then what the store code does next (abandon the rewrite),
  // then the next boot, which must find a usable area when there is a backup.
  void CheckAfterFailure(const Outcome &o, Kept kept = Kept::kNone) {
    EXPECT_TRUE(o.failed) << "an injected fault must surface as a failure";
    SCOPED_TRACE(o.step);
    switch (kept) {
      case Kept::kNone:
        EXPECT_TRUE(ImageMatchesFlash(image_));
        break;
      case Kept::kRecordsAfterHeader: {
        // The header range shows flash; the records behind it are the store's, while the area
        // behind the header is erased; CheckArea refuses the image, so the store is resynchronised.
        Bytes flashNow = AreaBytes(ActiveOffset());
        EXPECT_TRUE(std::equal(image_.begin(), image_.begin() + 96, flashNow.begin()));
        EXPECT_TRUE(std::equal(image_.begin() + 96, image_.end(), beforeRewrite_.begin() + 96));
        EXPECT_EQ(std::count(flashNow.begin() + 96, flashNow.end(), 0xFF), static_cast<ptrdiff_t>(kAreaSize - 96));
        EXPECT_NE(io()->CheckArea(io(), image_.data()), EFI_SUCCESS);
        break;
      }
    }
    // With a backup area a failed BeginRewrite gives the rewrite up: the area in use keeps its
    // role and is untouched, and memory shows it, as the next boot will.
    const bool beginFailedWithBackup = WithBackup() && o.step == "BeginRewrite";
    if (beginFailedWithBackup) {
      EXPECT_EQ(ActiveOffset(), kMainOffset);
      EXPECT_TRUE(image_ == beforeRewrite_) << "the image is the store as it was";
      EXPECT_EQ(io()->CheckArea(io(), image_.data()), EFI_SUCCESS);
    }
    const Bytes seen = image_;
    EXPECT_EQ(ScratchSlotsInUse(), 0u);
    EXPECT_FALSE(access().WritesEnabled());
    if (o.inRewrite) io()->EndRewrite(io(), true, image_.data());
    if (!WithBackup()) return;  // without one, a failed rewrite may lose the records not yet written
    Reboot();
    Configure(true);
    EFI_STATUS status = io()->LoadArea(io(), image_.data(), image_.size(), false, nullptr);
    EXPECT_TRUE(status == EFI_SUCCESS || status == EFI_WARN_STALE_DATA) << status;
    EXPECT_TRUE(ImageMatchesFlash(image_));
    if (beginFailedWithBackup) {
      EXPECT_TRUE(image_ == seen) << "the boot reads what memory showed";
    }
  }

  Bytes beforeRewrite_;  // the image as BeginRewrite got it

  NorFlash::Counters CleanRunCounts(uint64_t *enableCalls) {
    Prepare();
    NorFlash::Counters before = device().Totals();
    uint64_t enables = access().EnableCalls();
    Outcome o = Sequence();
    EXPECT_FALSE(o.failed) << o.step;
    EXPECT_TRUE(ImageMatchesFlash(image_));
    *enableCalls = access().EnableCalls() - enables;
    NorFlash::Counters after = device().Totals();
    after.readOps -= before.readOps;
    after.eraseOps -= before.eraseOps;
    after.programOps -= before.programOps;
    return after;
  }
};

TEST_P(FlashStoreFaultTest, EveryFailedFlashOperationLeavesImageAndFlashIdentical) {
  uint64_t enableCalls = 0;
  NorFlash::Counters clean = CleanRunCounts(&enableCalls);
  ASSERT_GE(clean.readOps, 2u);
  ASSERT_GE(clean.eraseOps, 2u);
  ASSERT_GE(clean.programOps, 7u);

  struct Kind {
    NorFlash::Op op;
    uint64_t count;
    std::vector<size_t> doneBytes;
  };
  const Kind kinds[] = {
      {NorFlash::Op::Read, clean.readOps, {0, 7}},
      {NorFlash::Op::Erase, clean.eraseOps, {0, kFlashPage, 3 * kFlashPage}},
      {NorFlash::Op::Program, clean.programOps, {0, 1, 3, 50}},
  };
  size_t injected = 0;
  size_t keptCases = 0;
  for (const Kind &k : kinds) {
    for (uint64_t n = 1; n <= k.count; ++n) {
      for (size_t done : k.doneBytes) {
        SCOPED_TRACE(testing::Message() << "op " << int(k.op) << " #" << n << ", " << done << " bytes done");
        Prepare();
        device().FailNth(k.op, n, done);
        size_t reports = FailureReports();
        Outcome o = Sequence();
        if (k.op != NorFlash::Op::Read) {
          EXPECT_GT(FailureReports(), reports) << "the failure was reported";
        }
        CheckAfterFailure(o, ExpectedKeep(o, k.op == NorFlash::Op::Program));
        keptCases += ExpectedKeep(o, k.op == NorFlash::Op::Program) != Kept::kNone;
        ++injected;
      }
    }
  }
  for (uint64_t n = 1; n <= enableCalls; ++n) {
    SCOPED_TRACE(testing::Message() << "EnableWrites #" << n);
    Prepare();
    access().FailEnableWrites(n);
    Outcome o = Sequence();
    EXPECT_EQ(FailureReports(), 1u);
    CheckAfterFailure(o, Kept::kNone);
    ++injected;
  }
  EXPECT_GT(injected, 30u);
  if (!WithBackup()) {
    EXPECT_GT(keptCases, 0u) << "the kept-image failures were reached";
  }
}

// The writes that LoadArea makes itself: adopting an outside image and rebuilding an unusable
// area. Its reads are not part of this: a failed read is returned and the image is no store.
TEST_P(FlashStoreFaultTest, LoadAreaWritesKeepTheInvariant) {
  enum Scenario { kAdopt, kRebuild };
  for (Scenario scenario : {kAdopt, kRebuild}) {
    auto prepare = [&] {
      Restart();
      if (scenario == kAdopt) PutArea(kMainOffset, StoreArea(kAreaSize, kStoredNotAdopted, 1));
      Configure(WithBackup());
    };
    auto load = [&] { return io()->LoadArea(io(), image_.data(), image_.size(), false, nullptr); };
    prepare();
    uint64_t enables = access().EnableCalls();
    NorFlash::Counters before = device().Totals();
    ASSERT_EQ(load(), scenario == kAdopt ? EFI_WARN_STALE_DATA : EFI_WARN_WRITE_FAILURE);
    ASSERT_TRUE(ImageMatchesFlash(image_));
    uint64_t erases = device().Totals().eraseOps - before.eraseOps;
    uint64_t programs = device().Totals().programOps - before.programOps;
    enables = access().EnableCalls() - enables;

    auto check = [&](const char *what, uint64_t n) {
      SCOPED_TRACE(testing::Message() << (scenario == kAdopt ? "adopt: " : "rebuild: ") << what << " #" << n);
      EXPECT_EQ(load(), EFI_DEVICE_ERROR);
      EXPECT_TRUE(ImageMatchesFlash(image_));
      EXPECT_FALSE(access().WritesEnabled());
    };
    for (uint64_t n = 1; n <= erases; ++n) {
      for (size_t done : {size_t{0}, kFlashPage}) {
        prepare();
        device().FailNth(NorFlash::Op::Erase, n, done);
        check("erase", n);
      }
    }
    for (uint64_t n = 1; n <= programs; ++n) {
      for (size_t done : {0, 1, 40}) {
        prepare();
        device().FailNth(NorFlash::Op::Program, n, done);
        check("program", n);
      }
    }
    for (uint64_t n = 1; n <= enables; ++n) {
      prepare();
      access().FailEnableWrites(n);
      check("EnableWrites", n);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BackupArea, FlashStoreFaultTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "WithBackup" : "WithoutBackup";
                         });

// ---- Reset points of a full rewrite through the backup area ----

// The logical state of an area's bytes, judged independently of the driver: a plain header
// ("_FVH", HeaderLength 72) with its state byte at 95.
uint8_t StateOf(const Bytes &area) {
  bool header = area[40] == '_' && area[41] == 'F' && area[42] == 'V' && area[43] == 'H' && area[48] == 72 &&
                area[49] == 0 && area[52] == 0 && area[53] == 0;
  if (!header || area[95] == 0xFF) return 0x20;
  return static_cast<uint8_t>(~area[95]);
}

class FullRewriteResetTest : public FlashStoreTest, public ::testing::WithParamInterface<bool> {
 protected:
  static constexpr size_t kNewRecords = 0x1800;

  // Param: the old area (in use, seed 1) is the configured main area; otherwise it is the backup
  // area and the main area holds a superseded image (seed 2).
  bool OldIsMain() const { return GetParam(); }
  uint64_t OldOffset() const { return OldIsMain() ? kMainOffset : kBackupOffset; }
  uint64_t NewOffset() const { return OldIsMain() ? kBackupOffset : kMainOffset; }

  Bytes InitialDevice() const {
    Bytes content = ErasedDevice();
    Bytes old = StoreArea(kAreaSize, kStoredInUse, 1);
    Bytes superseded = StoreArea(kAreaSize, kStoredSuperseded, 2);
    std::copy(old.begin(), old.end(), content.begin() + static_cast<ptrdiff_t>(OldOffset()));
    std::copy(superseded.begin(), superseded.end(), content.begin() + static_cast<ptrdiff_t>(NewOffset()));
    return content;
  }

  // The commit of a compacted store: load, BeginRewrite, the records in three writes, EndRewrite.
  // Failures (from the power cut) end it, as CommitStore would.
  void Commit() {
    Configure(true);
    if (EFI_ERROR(io()->LoadArea(io(), image_.data(), image_.size(), false, nullptr))) return;
    if (EFI_ERROR(io()->BeginRewrite(io(), image_.data(), image_.size()))) return;
    const Bytes records = NewRecords(kNewRecords);
    bool ok = io()->BeginWrite(io(), nullptr, 0);
    for (size_t at = 0; ok && at < kNewRecords; at += 0x800) {
      ok = io()->WriteRange(io(), image_.data() + 96 + at, 0x800, records.data() + at);
    }
    io()->EndWrite(io(), nullptr, 0);
    io()->EndRewrite(io(), !ok, image_.data());
  }

  // After the reset: the states the flash shows, and what the next load makes of them.
  void CheckNextBoot(const testing::Message &point) {
    SCOPED_TRACE(point);
    ASSERT_TRUE(device().PowerCut()) << "the cut must fall inside the commit";
    Bytes frozen = device().Frozen();
    Bytes oldArea(frozen.begin() + static_cast<ptrdiff_t>(OldOffset()),
                  frozen.begin() + static_cast<ptrdiff_t>(OldOffset() + kAreaSize));
    Bytes newArea(frozen.begin() + static_cast<ptrdiff_t>(NewOffset()),
                  frozen.begin() + static_cast<ptrdiff_t>(NewOffset() + kAreaSize));
    const uint8_t oldS = StateOf(oldArea);
    const uint8_t newS = StateOf(newArea);
    seen_.insert({oldS, newS});
    EXPECT_TRUE(oldS == 0x0F || oldS == 0x1F) << "the old area stays valid: 0x" << std::hex << int(oldS);

    // The new image wins once it is marked in use (or, torn between 0xFC and 0xF0, shows the
    // valid state 0x07 beside a superseded old area); otherwise the old one stays in force.
    const bool expectNew = newS == 0x0F || newS == 0x07;

    Restart(frozen);
    Configure(true);
    EFI_STATUS status = io()->LoadArea(io(), image_.data(), image_.size(), false, nullptr);
    EXPECT_EQ(status, newS == 0x07 ? EFI_WARN_STALE_DATA : EFI_SUCCESS);
    EXPECT_EQ(ActiveOffset(), expectNew ? NewOffset() : OldOffset());
    EXPECT_TRUE(ImageMatchesFlash(image_));
    Bytes records(image_.begin() + 96, image_.end());
    Bytes expected(kAreaSize - 96, 0xFF);
    if (expectNew) {
      Bytes fresh = NewRecords(kNewRecords);
      std::copy(fresh.begin(), fresh.end(), expected.begin());
    } else {
      FillRecords(expected, 0, kOldRecords, 1);
    }
    EXPECT_TRUE(records == expected) << "the records are exactly the complete old or the complete new ones";
  }

  std::set<std::pair<uint8_t, uint8_t>> seen_;
};

TEST_P(FullRewriteResetTest, EveryResetPointLeavesTheOldOrTheNewImageInForce) {
  // A clean commit first, to count its erase and program operations.
  Restart(InitialDevice());
  Commit();
  ASSERT_EQ(ActiveOffset(), NewOffset());
  uint64_t changes = device().Totals().eraseOps + device().Totals().programOps;
  uint64_t bytes = device().Totals().bytesProgrammed;
  ASSERT_GE(changes, 5u) << "erase, header, the records in page-sized runs, old mark, new mark";
  ASSERT_GT(bytes, kNewRecords);

  // Power lost during each erase or program operation, with nothing or part of it done.
  for (uint64_t k = 0; k < changes; ++k) {
    for (size_t done : {size_t{0}, size_t{1}, kFlashPage, size_t{0x900}}) {
      Restart(InitialDevice());
      device().CutPowerAfterOps(k, done);
      Commit();
      CheckNextBoot(testing::Message() << "cut in change op " << k + 1 << " after " << done << " bytes");
    }
  }

  // Power lost inside a programmed byte, torn in different ways, around the header and the
  // state marks (the last two programmed bytes: the old area's, then the new area's).
  struct Tear {
    NorFlash::Tear tear;
    uint8_t mask;
  };
  const Tear tears[] = {{NorFlash::Tear::None, 0},    {NorFlash::Tear::LowestBit, 0}, {NorFlash::Tear::Mask, 0x04},
                        {NorFlash::Tear::Mask, 0x08}, {NorFlash::Tear::Mask, 0x10},   {NorFlash::Tear::Mask, 0xFF}};
  for (uint64_t n : {uint64_t{0}, uint64_t{40}, uint64_t{95}, uint64_t{96}, uint64_t{96 + 0x1000}, bytes - 2,
                     bytes - 1}) {
    for (const Tear &t : tears) {
      Restart(InitialDevice());
      device().CutPowerAfterBytes(n, t.tear, t.mask);
      Commit();
      CheckNextBoot(testing::Message() << "cut after " << n << " programmed bytes, tear " << int(t.tear) << "/"
                                       << int(t.mask));
    }
  }

  // Every row of the full-rewrite reset table occurred.
  for (std::pair<uint8_t, uint8_t> row : {std::pair<uint8_t, uint8_t>{0x0F, 0x20}, {0x0F, 0x03}, {0x1F, 0x03},
                                          {0x1F, 0x0F}}) {
    EXPECT_TRUE(seen_.count(row)) << std::hex << "old 0x" << int(row.first) << ", new 0x" << int(row.second);
  }
}

INSTANTIATE_TEST_SUITE_P(OldArea, FullRewriteResetTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "OldIsMain" : "OldIsBackup";
                         });

// Without a backup area the one area is erased and rewritten in place: a reset after the erase
// loses the records not yet written back, and the next load rebuilds the area empty.
TEST_F(FlashStoreTest, AResetDuringARewriteInPlaceLosesTheRecords) {
  PutArea(kMainOffset, StoreArea(kAreaSize, kStoredInUse, 1));
  Configure(false);
  ASSERT_EQ(io()->LoadArea(io(), image_.data(), image_.size(), false, nullptr), EFI_SUCCESS);
  device().CutPowerAfterOps(1);  // the erase is done, the header program is cut
  EXPECT_EQ(io()->BeginRewrite(io(), image_.data(), image_.size()), EFI_DEVICE_ERROR);
  ASSERT_TRUE(device().PowerCut());
  Reboot();
  Configure(false);
  EXPECT_EQ(io()->LoadArea(io(), image_.data(), image_.size(), false, nullptr), EFI_WARN_WRITE_FAILURE);
  EXPECT_EQ(std::count(image_.begin() + 96, image_.end(), 0xFF), static_cast<ptrdiff_t>(kAreaSize - 96));
}

// Without a backup area, a reset inside the erase of an in-place rewrite can leave the header
// partly erased (the erase runs from the start of the first page). Whatever byte of the header
// the erase reached, the next load comes up: with the old records while the header is whole,
// otherwise with the area rebuilt empty (EFI_WARN_WRITE_FAILURE). A second reset inside the
// erase of that rebuild leaves an area the boot after it rebuilds again.
TEST_F(FlashStoreTest, AResetInsideTheEraseOfARewriteInPlaceLeavesALoadableArea) {
  const Bytes records = StoreArea(kAreaSize, kStoredInUse, 1);
  Bytes start = ErasedDevice();
  std::copy(records.begin(), records.end(), start.begin() + kMainOffset);
  auto load = [&] { return io()->LoadArea(io(), image_.data(), image_.size(), false, nullptr); };
  auto cutInErase = [&](size_t done) {
    device().CutPowerAfterOps(0, done);
    Configure(false);
    EXPECT_TRUE(EFI_ERROR(io()->BeginRewrite(io(), image_.data(), image_.size())));
    EXPECT_TRUE(device().PowerCut());
    Reboot();
    Configure(false);
  };
  for (size_t done = 1; done <= 96 + 8; ++done) {
    SCOPED_TRACE(testing::Message() << "erase cut after " << done << " bytes");
    Restart(start);
    Configure(false);
    ASSERT_EQ(load(), EFI_SUCCESS);
    cutInErase(done);
    EFI_STATUS status = load();
    EXPECT_TRUE(ImageMatchesFlash(image_));
    if (done <= 32) {  // only the zero vector and the file system GUID were erased
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_TRUE(std::equal(image_.begin() + 96, image_.begin() + kFree, records.begin() + 96))
          << "the records are still there";
      continue;
    }
    EXPECT_EQ(status, EFI_WARN_WRITE_FAILURE);
    EXPECT_EQ(std::count(image_.begin() + 96, image_.end(), 0xFF), static_cast<ptrdiff_t>(kAreaSize - 96));
    EXPECT_EQ(StoredStateAt(kMainOffset), kStoredInUse);
    // The recovery's own rewrite cut inside its erase, at the same byte: the boot after it comes
    // up as well.
    Restart(device().Frozen());
    cutInErase(done);
    EXPECT_EQ(load(), EFI_WARN_WRITE_FAILURE);
    EXPECT_TRUE(ImageMatchesFlash(image_));
  }
}

// An area whose FvLength is another length (not one that a cut erase or program left) is still
// refused: that is a layout that does not match, and rebuilding it would destroy its records.
TEST_F(FlashStoreTest, AnAreaOfAnotherLengthIsNotTakenForAnInterruptedErase) {
  for (uint64_t length : {uint64_t{2 * kAreaSize}, uint64_t{kAreaSize / 2}, uint64_t{kAreaSize + 0x1000}}) {
    SCOPED_TRACE(testing::Message() << "FvLength 0x" << std::hex << length);
    Restart();
    Bytes area = MakeArea(kAreaSize, {.fvLength = length});
    FillRecords(area, 96, kOldRecords, 1);
    PutArea(kMainOffset, area);
    Configure(false);
    EXPECT_EQ(io()->LoadArea(io(), image_.data(), image_.size(), false, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(AreaBytes(kMainOffset), area) << "nothing written";
  }
}

}  // namespace
}  // namespace nvram_test
