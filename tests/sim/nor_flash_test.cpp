/*
 * Checks a simulated NOR flash chip, in which an erase sets whole pages to 0xFF and programming
 * can only clear bits. Besides the plain operations the device counts its work, in total and per
 * named area, and can be told to fail a chosen operation or to lose power after a number of
 * operations or programmed bytes. The tests set up content directly, arm a fault where needed, run
 * operations, and then compare status, bytes and counters. Once power is lost the device refuses
 * further work, and its frozen content can be used to construct a new device for the next boot.
 */
#include "sim/nor_flash.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <vector>

namespace {

constexpr size_t kPage = NorFlash::kPageSize;

using Bytes = std::vector<uint8_t>;

Bytes Slice(const NorFlash &flash, size_t offset, size_t size) {
  // Both iterators must come from the same object, so the result of Bytes() is kept. The returned
  // vector is a copy that later operations do not change.
  auto all = flash.Bytes();
  return Bytes(all.begin() + static_cast<ptrdiff_t>(offset), all.begin() + static_cast<ptrdiff_t>(offset + size));
}

TEST(NorFlashTest, StartsErasedOrWithTheGivenImage) {
  NorFlash blank(2 * kPage);
  EXPECT_EQ(Slice(blank, 0, 2 * kPage), Bytes(2 * kPage, 0xFF));

  Bytes image(kPage, 0x5A);
  NorFlash loaded(image);
  EXPECT_EQ(Slice(loaded, 0, kPage), image);

  // A size has to be a whole, non-zero number of pages.
  for (size_t bad : {size_t{0}, kPage - 1, kPage + 1}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(NorFlash{bad}, std::invalid_argument);
  }
}

TEST(NorFlashTest, ProgrammingOnlyClearsBitsAndCountsFaults) {
  struct Case {
    uint8_t old, value, stored;
    bool fault;
  };
  // The stored byte is old & value, and it is a fault when value has a 1 where old has a 0. For
  // 0x0F and 0xF0 the AND is 0x00, and all four upper bits were asked to go from 0 to 1.
  const Case cases[] = {
      {0xFF, 0x5A, 0x5A, false},  // erased byte takes any value
      {0x5A, 0x5A, 0x5A, false},  // same value again
      {0x5A, 0x18, 0x18, false},  // clearing more bits
      {0x0F, 0xF0, 0x00, true},   // would need 0 -> 1: stored as AND
      {0x00, 0xFF, 0x00, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.old) << " <- " << int(c.value));
    NorFlash flash(kPage);
    flash.MutableBytes()[7] = c.old;
    const uint8_t value = c.value;
    // A program fault is counted but not reported: the call succeeds even if the stored byte
    // differs from the one requested.
    EXPECT_EQ(flash.Program(7, {&value, 1}), EFI_SUCCESS);
    EXPECT_EQ(flash.Bytes()[7], c.stored);
    EXPECT_EQ(flash.Totals().programFaults, c.fault ? 1u : 0u);
    EXPECT_EQ(flash.ProgramFaultOffsets(), c.fault ? std::vector<uint64_t>{7} : std::vector<uint64_t>{});
  }
}

TEST(NorFlashTest, AFaultyProgramCountsOnceAtItsFirstBadByte) {
  NorFlash flash(kPage);
  // The program below covers 0x10 to 0x17 and wants bit 0 set in every byte, which is impossible
  // in these two. That makes one fault for the call, logged at the lower offset.
  flash.MutableBytes()[0x12] = 0x00;
  flash.MutableBytes()[0x15] = 0x00;
  const Bytes data(8, 0x01);
  EXPECT_EQ(flash.Program(0x10, data), EFI_SUCCESS);
  EXPECT_EQ(flash.Totals().programFaults, 1u);
  EXPECT_EQ(flash.ProgramFaultOffsets(), std::vector<uint64_t>{0x12});
}

TEST(NorFlashTest, EraseSetsWholePagesAndRejectsOtherRanges) {
  NorFlash flash(4 * kPage);
  for (auto &b : flash.MutableBytes()) b = 0;
  EXPECT_EQ(flash.Erase(kPage, 2 * kPage), EFI_SUCCESS);
  EXPECT_EQ(Slice(flash, 0, kPage), Bytes(kPage, 0x00));
  EXPECT_EQ(Slice(flash, kPage, 2 * kPage), Bytes(2 * kPage, 0xFF));
  EXPECT_EQ(Slice(flash, 3 * kPage, kPage), Bytes(kPage, 0x00));
  EXPECT_EQ(flash.Totals().eraseOps, 1u);
  EXPECT_EQ(flash.Totals().pagesErased, 2u);

  struct Case {
    uint64_t offset;
    size_t size;
  };
  // In order: a start inside a page, a size that is not whole pages, a range that runs off the
  // end, and one that starts beyond it. The device does not round a range outwards; it rejects it.
  for (const Case &c : {Case{1, kPage}, Case{0, kPage + 1}, Case{3 * kPage, 2 * kPage}, Case{8 * kPage, kPage}}) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.size);
    EXPECT_EQ(flash.Erase(c.offset, c.size), EFI_INVALID_PARAMETER);
  }
  uint8_t byte;
  EXPECT_EQ(flash.Read(4 * kPage, 1, &byte), EFI_INVALID_PARAMETER);
  // The first byte is the last one on the device and the second is past it, so the whole call is
  // rejected.
  EXPECT_EQ(flash.Program(4 * kPage - 1, Bytes(2, 0)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(flash.Totals().eraseOps, 1u) << "rejected operations are not counted";
  EXPECT_EQ(Slice(flash, 3 * kPage, kPage), Bytes(kPage, 0x00));
}

TEST(NorFlashTest, CountersAreKeptPerArea) {
  NorFlash flash(4 * kPage);
  flash.AddArea("main", 0, 2 * kPage);
  flash.AddArea("backup", 2 * kPage, 2 * kPage);

  EXPECT_EQ(flash.Program(2 * kPage - 3, Bytes(5, 0x00)), EFI_SUCCESS);  // 3 bytes main, 2 backup
  EXPECT_EQ(flash.Erase(kPage, 2 * kPage), EFI_SUCCESS);                 // one page each
  EXPECT_EQ(flash.Erase(3 * kPage, kPage), EFI_SUCCESS);                 // backup only
  Bytes buffer(16);
  EXPECT_EQ(flash.Read(8, 16, buffer.data()), EFI_SUCCESS);  // main only
  // Zeroing this byte directly makes the next program a fault, as 0x80 needs a bit that is already
  // cleared. The change is not counted as an operation.
  flash.MutableBytes()[3 * kPage] = 0;
  EXPECT_EQ(flash.Program(3 * kPage, Bytes(1, 0x80)), EFI_SUCCESS);  // faulty, backup

  const NorFlash::Counters main = flash.Area("main");
  const NorFlash::Counters backup = flash.Area("backup");
  // An operation across the border counts once in each area but once in the total, so the areas
  // show 1 + 2 programs against a total of 2. Bytes and pages are divided instead: 3 + 3
  // programmed bytes make 6, and 1 + 2 pages make 3.
  const NorFlash::Counters total = flash.Totals();
  EXPECT_EQ(main.programOps, 1u);
  EXPECT_EQ(main.bytesProgrammed, 3u);
  EXPECT_EQ(main.eraseOps, 1u);
  EXPECT_EQ(main.pagesErased, 1u);
  EXPECT_EQ(main.readOps, 1u);
  EXPECT_EQ(main.bytesRead, 16u);
  EXPECT_EQ(main.programFaults, 0u);
  EXPECT_EQ(backup.programOps, 2u);
  EXPECT_EQ(backup.bytesProgrammed, 3u);
  EXPECT_EQ(backup.eraseOps, 2u);
  EXPECT_EQ(backup.pagesErased, 2u);
  EXPECT_EQ(backup.readOps, 0u);
  EXPECT_EQ(backup.programFaults, 1u);
  EXPECT_EQ(total.programOps, 2u);
  EXPECT_EQ(total.bytesProgrammed, 6u);
  EXPECT_EQ(total.eraseOps, 2u);
  EXPECT_EQ(total.pagesErased, 3u);

  flash.ResetCounters();
  // The areas survive a reset; just their counts go back to zero.
  EXPECT_EQ(flash.Area("backup").eraseOps, 0u);
  EXPECT_EQ(flash.Totals().programOps, 0u);
  EXPECT_THROW(flash.Area("other"), std::out_of_range);
  EXPECT_THROW(flash.AddArea("main", 0, kPage), std::invalid_argument);
  // Three pages in plus two pages long ends at page 5 of a 4-page device.
  EXPECT_THROW(flash.AddArea("past", 3 * kPage, 2 * kPage), std::invalid_argument);
}

// The nth operation of one kind fails once, leaving its first doneBytes done; other kinds do not
// advance the count.
TEST(NorFlashTest, FailsTheNthOperationOfAKind) {
  struct Case {
    const char *name;
    NorFlash::Op op;
    size_t doneBytes;
    size_t expectedPrefix;  // bytes of the failed operation that took effect
  };
  // The number of bytes done is capped at the length of the operation, so SIZE_MAX means that all
  // of it takes effect and the caller still sees an error.
  const Case cases[] = {
      {"program untouched", NorFlash::Op::Program, 0, 0},
      {"program prefix", NorFlash::Op::Program, 3, 3},
      {"erase untouched", NorFlash::Op::Erase, 0, 0},
      {"erase first page", NorFlash::Op::Erase, kPage, kPage},
      {"read prefix", NorFlash::Op::Read, 5, 5},
      {"complete but failed", NorFlash::Op::Program, SIZE_MAX, 2 * kPage},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    NorFlash flash(8 * kPage);
    for (auto &b : flash.MutableBytes()) b = 0x11;
    flash.FailNth(c.op, 2, c.doneBytes);

    // One operation of each kind on its own two pages, done once; the op under test is done a
    // second time on pages 4-5 and fails there.
    auto run = [&](NorFlash::Op op, size_t page, Bytes *readBack) {
      switch (op) {
        case NorFlash::Op::Read:
          // Filling the buffer with a value that is not in flash shows how far a failed read got.
          readBack->assign(2 * kPage, 0xEE);
          return flash.Read(page * kPage, 2 * kPage, readBack->data());
        case NorFlash::Op::Erase:
          return flash.Erase(page * kPage, 2 * kPage);
        case NorFlash::Op::Program:
          // Going from 0x11 to 0x01 just clears a bit, so the program is legal without an erase
          // first.
          return flash.Program(page * kPage, Bytes(2 * kPage, 0x01));
      }
      return EFI_UNSUPPORTED;
    };
    Bytes readBack;
    // The other two kinds run before the kind under test. If they advanced its count, the fault
    // would strike one operation too early and the first run below would fail.
    for (NorFlash::Op other : {NorFlash::Op::Read, NorFlash::Op::Erase, NorFlash::Op::Program}) {
      if (other != c.op) {
        EXPECT_EQ(run(other, 0, &readBack), EFI_SUCCESS);
      }
    }
    EXPECT_EQ(run(c.op, 2, &readBack), EFI_SUCCESS);
    EXPECT_EQ(run(c.op, 4, &readBack), EFI_DEVICE_ERROR);

    // A completed byte reads 0xFF after an erase, 0x01 after a program, and 0x11 when read out of
    // flash. A byte not reached keeps the 0x11 in flash, or the 0xEE in the read buffer.
    const uint8_t done = c.op == NorFlash::Op::Erase ? 0xFF : c.op == NorFlash::Op::Program ? 0x01 : 0x11;
    const uint8_t untouched = c.op == NorFlash::Op::Read ? 0xEE : 0x11;
    // One branch is a variable and the other a temporary, so the expression yields a temporary in
    // both cases, and the reference keeps it alive.
    const Bytes &failed = c.op == NorFlash::Op::Read ? readBack : Slice(flash, 4 * kPage, 2 * kPage);
    Bytes expected(2 * kPage, untouched);
    std::fill_n(expected.begin(), c.expectedPrefix, done);
    EXPECT_EQ(failed, expected);

    EXPECT_EQ(run(c.op, 6, &readBack), EFI_SUCCESS) << "the fault strikes once";
    EXPECT_FALSE(flash.PowerCut());
  }
}

TEST(NorFlashTest, PowerCutAfterOperationsFreezesTheDevice) {
  NorFlash flash(4 * kPage);
  // Allows two erase or program operations to finish; the third one is interrupted.
  flash.CutPowerAfterOps(2);
  EXPECT_EQ(flash.Erase(0, kPage), EFI_SUCCESS);
  uint8_t byte = 0;
  EXPECT_EQ(flash.Read(0, 1, &byte), EFI_SUCCESS) << "reads do not count";
  EXPECT_EQ(flash.Program(0, Bytes(4, 0x00)), EFI_SUCCESS);
  EXPECT_FALSE(flash.PowerCut());
  const Bytes before = flash.Frozen();

  EXPECT_EQ(flash.Program(4, Bytes(4, 0x00)), EFI_DEVICE_ERROR);
  EXPECT_TRUE(flash.PowerCut());
  EXPECT_EQ(flash.Frozen(), before) << "the interrupted program left nothing";

  EXPECT_EQ(flash.Read(0, 1, &byte), EFI_DEVICE_ERROR);
  EXPECT_EQ(flash.Erase(0, kPage), EFI_DEVICE_ERROR);
  EXPECT_EQ(flash.Program(8, Bytes(1, 0x00)), EFI_DEVICE_ERROR);
  EXPECT_EQ(flash.Frozen(), before);
  // The three calls after the cut are refused. The interrupted program is not among them: it
  // counts as a program, which is why there are two.
  EXPECT_EQ(flash.Totals().refusedOps, 3u);
  EXPECT_EQ(flash.Totals().programOps, 2u);
}

TEST(NorFlashTest, PowerCutDuringAnEraseCanLeaveItsFirstPagesErased) {
  NorFlash flash(4 * kPage);
  for (auto &b : flash.MutableBytes()) b = 0;
  // With no operation allowed, the very next one is interrupted, here after its first page of
  // three.
  flash.CutPowerAfterOps(0, kPage);
  EXPECT_EQ(flash.Erase(0, 3 * kPage), EFI_DEVICE_ERROR);
  EXPECT_TRUE(flash.PowerCut());
  EXPECT_EQ(Slice(flash, 0, kPage), Bytes(kPage, 0xFF));
  EXPECT_EQ(Slice(flash, kPage, 3 * kPage), Bytes(3 * kPage, 0x00));
}

// Two programs of four bytes of 0x30 into erased flash, with power lost after n bytes. In the torn
// byte the bits to clear are 0xCF.
TEST(NorFlashTest, PowerCutAfterBytesStopsInsideAProgram) {
  struct Case {
    uint64_t n;
    NorFlash::Tear tear;
    uint8_t mask;
    EFI_STATUS first, second;
    Bytes expected;
  };
  // Tearing clears some of the bits due to be cleared: LowestBit turns 0xFF into 0xFE, and mask
  // 0x84 clears 0xCF & 0x84 = 0x84, leaving 0x7B. With n = 4 the first program ends on the limit
  // and succeeds, and the cut hits the next byte programmed. With n = 8 no byte is left to trigger
  // it.
  const Case cases[] = {
      {0, NorFlash::Tear::None, 0, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {2, NorFlash::Tear::None, 0, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, {0x30, 0x30, 0xFF, 0xFF, 0xFF, 0xFF}},
      {2, NorFlash::Tear::LowestBit, 0, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, {0x30, 0x30, 0xFE, 0xFF, 0xFF, 0xFF}},
      {2, NorFlash::Tear::Mask, 0x84, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, {0x30, 0x30, 0x7B, 0xFF, 0xFF, 0xFF}},
      {4, NorFlash::Tear::LowestBit, 0, EFI_SUCCESS, EFI_DEVICE_ERROR, {0x30, 0x30, 0x30, 0x30, 0xFE, 0xFF}},
      {5, NorFlash::Tear::Mask, 0x0F, EFI_SUCCESS, EFI_DEVICE_ERROR, {0x30, 0x30, 0x30, 0x30, 0x30, 0xF0}},
      {8, NorFlash::Tear::LowestBit, 0, EFI_SUCCESS, EFI_SUCCESS, {0x30, 0x30, 0x30, 0x30, 0x30, 0x30}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " tear=" << int(c.tear));
    NorFlash flash(kPage);
    flash.CutPowerAfterBytes(c.n, c.tear, c.mask);
    EXPECT_EQ(flash.Program(0, Bytes(4, 0x30)), c.first);
    if (c.first == EFI_SUCCESS) {
      EXPECT_EQ(flash.Program(4, Bytes(4, 0x30)), c.second);
    }
    // A failed first program leaves the device dead, and those rows list an error for the second
    // one too, so the second status is enough to tell whether power was cut.
    EXPECT_EQ(flash.PowerCut(), c.second != EFI_SUCCESS);
    EXPECT_EQ(Slice(flash, 0, 6), c.expected);
  }
}

TEST(NorFlashTest, ByteCountedPowerCutDoesNotStopErases) {
  NorFlash flash(2 * kPage);
  // The limit counts programmed bytes, so an erase passes even at zero and the first programmed
  // byte triggers the cut.
  flash.CutPowerAfterBytes(0);
  EXPECT_EQ(flash.Erase(0, kPage), EFI_SUCCESS);
  EXPECT_FALSE(flash.PowerCut());
  EXPECT_EQ(flash.Program(0, Bytes(1, 0)), EFI_DEVICE_ERROR);
  EXPECT_TRUE(flash.PowerCut());
}

TEST(NorFlashTest, FrozenContentStartsTheNextBoot) {
  NorFlash flash(2 * kPage);
  // Bytes 0 to 2 are finished and byte 3 is torn from 0xFF to 0xFE.
  flash.CutPowerAfterBytes(3, NorFlash::Tear::LowestBit);
  EXPECT_EQ(flash.Program(0, Bytes(6, 0x00)), EFI_DEVICE_ERROR);

  // The new device takes over the content but not the power cut, so it works normally.
  NorFlash next(flash.Frozen());
  EXPECT_FALSE(next.PowerCut());
  EXPECT_EQ(Slice(next, 0, 2 * kPage), Slice(flash, 0, 2 * kPage));
  // Finishes the job from the torn byte on. Going from 0xFE to 0x00 sets no bit, so it needs no
  // erase and is no fault.
  EXPECT_EQ(next.Program(3, Bytes(3, 0x00)), EFI_SUCCESS);
  EXPECT_EQ(Slice(next, 0, 7), (Bytes{0, 0, 0, 0, 0, 0, 0xFF}));
  EXPECT_EQ(next.Totals().programFaults, 0u) << "the torn byte only has bits left to clear";
}

TEST(NorFlashTest, ImageFilesRoundTrip) {
  const std::string path = testing::TempDir() + "nor_flash_round_trip.img";
  NorFlash flash(2 * kPage);
  EXPECT_EQ(flash.Program(kPage + 5, Bytes{0x12, 0x34, 0x56}), EFI_SUCCESS);
  flash.SaveToFile(path);
  NorFlash loaded = NorFlash::FromFile(path);
  EXPECT_EQ(Slice(loaded, 0, 2 * kPage), Slice(flash, 0, 2 * kPage));

  // The temporary stream closes the file at the end of this statement, so the five bytes are on
  // disk before the load. They are not a whole page, hence invalid_argument.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "short";
  EXPECT_THROW(NorFlash::FromFile(path), std::invalid_argument);
  // Deleting the file cleans up and also prepares the last check, where a file that cannot be
  // opened gives runtime_error instead.
  std::remove(path.c_str());
  EXPECT_THROW(NorFlash::FromFile(path), std::runtime_error);
}

}  // namespace
