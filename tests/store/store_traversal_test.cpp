// Store cursors and traversal: where records start and end, the GUID count, stepping over
// invalid records, and walks over damaged images.
#include "store/store_traversal.h"

#include <gtest/gtest.h>

#include <random>

#include "driver/driver_state.h"
#include "persistence/memory_store_interface.h"
#include "persistence/scratch_pool.h"
#include "store/variable_record.h"
#include "support/store_builder.h"
#include "support/store_table_fixture.h"

namespace nvram_test {
namespace {

// StoreBuilder reports record positions as offsets from the image start, while a store holds
// pointers. OffsetIn and Free turn those pointers back into offsets, so both sides of a check are
// in the same terms and a failure prints a readable number.
class TraversalTest : public StoreTableTest {
 protected:
  // A store set up the way a non-volatile store is: cursors, then the end found from the records.
  VAR_STORE_INFO* Open(const StoreBuilder& b, UINT8 flags = STORE_NON_VOLATILE) { return AddStore(b, flags); }
  size_t Free(const VAR_STORE_INFO* s) { return OffsetIn(s, s->FreePointer); }
};

// With no record to find, both cursors rest at offset 96, where the builder was told records
// begin, and the GUID count stays 0. Slot 0 of the GUID table is set even so: it is the last 16
// bytes of the image, at 4096 - 16 = 4080, and higher slots lie below it.
TEST_F(TraversalTest, ErasedImageIsAnEmptyStore) {
  StoreBuilder b(4096, 96);
  VAR_STORE_INFO* s = Open(b);
  EXPECT_EQ(FirstVariable(s), nullptr);
  EXPECT_EQ(s->FirstRecord, s->Image + 96);
  EXPECT_EQ(s->FreePointer, s->FirstRecord);
  EXPECT_EQ(s->GuidCount, 0);
  EXPECT_EQ(s->LastRecordSize, 0);
  EXPECT_EQ(s->GuidSlot0, s->Image + 4096 - 16);
}

// A deleted record still occupies its bytes, so the cursors and LastRecordSize count it and the
// free pointer lands behind it. FirstVariable looks for a live head and therefore gives null.
TEST_F(TraversalTest, StoreOfOnlyADeletedRecord) {
  StoreBuilder b(4096);
  VariableOptions del;
  del.deleted = true;
  size_t r = b.AddVariable(u"Gone", kVendorGuidA, Text("x"), del);
  VAR_STORE_INFO* s = Open(b);
  EXPECT_EQ(OffsetIn(s, s->FirstRecord), r);
  EXPECT_EQ(FirstVariable(s), nullptr);
  EXPECT_EQ(Free(s), b.free_offset());
  EXPECT_EQ(s->LastRecordSize, b.record(r).size);
}

TEST_F(TraversalTest, LeadingDeletedAndDataOnlyRecordsArePassedOver) {
  StoreBuilder b(4096);
  VariableOptions del;
  del.deleted = true;
  size_t gone = b.AddVariable(u"Gone", kVendorGuidA, Text("x"), del);
  b.AddDataOnly(gone, Text("y"));
  size_t live = b.AddVariable(u"Live", kVendorGuidB, Text("z"));
  VAR_STORE_INFO* s = Open(b);
  // Once a live head exists, FirstRecord moves up to it instead of staying on the deleted record.
  // Gone uses GUID slot 0 and Live slot 1, which gives the count of 2 below.
  EXPECT_EQ(OffsetIn(s, s->FirstRecord), live);
  EXPECT_EQ(Free(s), b.free_offset());
  EXPECT_EQ(s->GuidCount, 2);
}

TEST_F(TraversalTest, RecordsBehindAFailedFirstRecordStayVisible) {
  StoreBuilder b(4096, 96);
  // The unfinished record sits at offset 96, exactly where the scan starts. If the scan gave up on
  // an invalid first record, the store would look empty and Later would be lost.
  b.AddCutShort(u"Failed", kVendorGuidA, Text("x"));
  size_t live = b.AddVariable(u"Later", kVendorGuidB, Text("y"));
  VAR_STORE_INFO* s = Open(b);
  EXPECT_EQ(FirstVariable(s), s->Image + live);
  EXPECT_EQ(OffsetIn(s, s->FirstRecord), live);
  EXPECT_EQ(Free(s), b.free_offset());
  EXPECT_NE(FindVariableInStore(u"Later", &kVendorGuidB, nullptr, s), nullptr);
}

TEST_F(TraversalTest, GuidCountIsAtLeastOneAndFollowsTheLargestIndex) {
  // Inline GUIDs take no table slot, yet the count is 1 here and not 0 as in an erased image.
  StoreBuilder inl(4096);
  VariableOptions o;
  o.inline_guid = true;
  inl.AddVariable(u"A", kVendorGuidA, Text("1"), o);
  inl.AddVariable(u"B", kVendorGuidB, Text("2"), o);
  EXPECT_EQ(Open(inl)->GuidCount, 1);

  StoreBuilder idx(8192);
  VariableOptions at;
  // The count is the largest index plus one, so index 9 gives 10. The lower index 3 that follows
  // must not pull it down.
  at.guid_index = 9;
  idx.AddVariable(u"A", kVendorGuidA, Text("1"), at);
  at.guid_index = 3;
  at.deleted = true;  // deleted records count
  idx.AddVariable(u"B", kVendorGuidB, Text("2"), at);
  EXPECT_EQ(Open(idx)->GuidCount, 10);
}

TEST_F(TraversalTest, OneUnfinishedRecordBehindTheLastIsSteppedOver) {
  StoreBuilder b(4096);
  size_t last = b.AddVariable(u"Last", kVendorGuidA, Text("v"));
  VariableOptions header;
  header.stop = WriteStop::kHeaderOnly;
  size_t first_cut = b.AddVariable(u"Cut1", kVendorGuidA, Text("abc"), header);
  b.AddVariable(u"Cut2", kVendorGuidA, Text("abc"), header);
  VAR_STORE_INFO* s = Open(b);
  // Both cut records carry a header, but the free pointer passes the first and stops before the
  // second. LastRecordSize then spans Last and Cut1 together, so the free pointer minus
  // LastRecordSize is still the start of the last valid record.
  EXPECT_EQ(Free(s), first_cut + b.record(first_cut).size);
  EXPECT_EQ(s->LastRecordSize, b.record(last).size + b.record(first_cut).size);
}

TEST_F(TraversalTest, UnfinishedRecordThatWouldReachTheGuidTableIsIgnored) {
  StoreBuilder b(256);
  b.AddVariable(u"A", kVendorGuidA, Text("v"));
  // The one GUID in use fills bytes 240 to 255, so the next slot down begins at 256 - 32 = 224.
  // The Size field is at offset 4 of a header, and the value written there makes the record end at
  // 225, one byte inside that slot.
  size_t end = b.free_offset();
  // A size that runs into the slot above the table is not taken as a record.
  b.Write(end + 4, Le16(static_cast<uint16_t>(256 - 32 - end + 1)));
  VAR_STORE_INFO* s = Open(b);
  EXPECT_EQ(Free(s), end);
}

TEST_F(TraversalTest, WalkStepsOverInvalidRecordsWithAPlausibleSize) {
  StoreBuilder b(4096);
  size_t first = b.AddVariable(u"First", kVendorGuidA, Text("1"));
  VariableOptions sum;
  sum.checksum = true;
  size_t broken = b.AddVariable(u"Broken", kVendorGuidA, Text("2"), sum);
  size_t cut = b.AddCutShort(u"Cut", kVendorGuidA, Text("3"));
  size_t second = b.AddVariable(u"Second", kVendorGuidA, Text("4"));
  // The checksum was computed over '2', so putting '9' there afterwards makes Broken invalid. Its
  // Size is untouched, and that is what lets the walk find the record behind it.
  b.SetByte(b.record(broken).data_offset, '9');
  VAR_STORE_INFO* s = Open(b);
  // A single call has to pass two invalid records in a row, Broken and Cut, before it reaches
  // Second.
  UINT8* next = NextRecord(s->Image + first, s);
  EXPECT_EQ(next, s->Image + second);
  (void)cut;
  EXPECT_EQ(Free(s), b.free_offset());
}

TEST_F(TraversalTest, GarbageEndsTheWalk) {
  // None of these gives a usable step: 0xFFFF is an erased Size, 10 is a bare header, 0 would not
  // move the walk forward and 4000 reaches far past the free pointer.
  const uint16_t sizes[] = {0xFFFF, 10, 0, 4000};
  for (uint16_t size : sizes) {
    SCOPED_TRACE(size);
    StoreBuilder b(4096);
    size_t first = b.AddVariable(u"First", kVendorGuidA, Text("1"));
    size_t junk = b.AddGarbage(Concat({Text("JUNK"), Le16(size), Bytes("000000 00")}));
    b.AddVariable(u"Hidden", kVendorGuidA, Text("2"));
    VAR_STORE_INFO* s = Open(b);
    // Setting the free pointer by hand puts Hidden below it, so the junk alone must be what ends
    // the walk.
    s->FreePointer = s->Image + b.free_offset();
    EXPECT_EQ(NextRecord(s->Image + first, s), nullptr);
    (void)junk;
    // Each pass adds another store, so the table is emptied to start the next pass afresh.
    gDriverState.StoreTable.Count = 0;
  }
}

TEST_F(TraversalTest, VariablesAreVisitedInCreationOrder) {
  StoreBuilder b(4096);
  size_t a = b.AddVariable(u"A", kVendorGuidA, Text("1"));
  b.AddDataOnly(a, Text("1b"));
  VariableOptions del;
  del.deleted = true;
  b.AddVariable(u"B", kVendorGuidA, Text("2"), del);
  size_t c = b.AddVariable(u"C", kVendorGuidB, Text("3"));
  // This second update of A is written behind C, yet A keeps its place in the order: the walk
  // visits head records and leaves data-only records to the chain.
  b.AddDataOnly(a, Text("1c"));
  size_t d = b.AddVariable(u"D", kVendorGuidA, Text("4"));
  VAR_STORE_INFO* s = Open(b);
  std::vector<size_t> seen;
  for (UINT8* r = FirstVariable(s); r != nullptr; r = NextVariable(r, s)) seen.push_back(OffsetIn(s, r));
  EXPECT_EQ(seen, (std::vector<size_t>{a, c, d}));
  UINT64 name_size = 0;
  EXPECT_EQ(FindVariableInStore(u"C", &kVendorGuidB, &name_size, s), s->Image + c);
  // The size is in bytes and includes the terminator: one 8-bit character plus one zero byte.
  EXPECT_EQ(name_size, 2u);
  EXPECT_EQ(FindVariableInStore(u"B", &kVendorGuidA, nullptr, s), nullptr) << "deleted";
  EXPECT_EQ(FindVariableInStore(u"C", &kVendorGuidA, nullptr, s), nullptr) << "other GUID";
}

TEST_F(TraversalTest, MemoryStoreComesFromTheScratchPool) {
  VAR_STORE_INFO a{}, b{}, c{}, d{};
  ASSERT_EQ(CreateMemoryStore(&a, 0x8000, 0, 0), EFI_SUCCESS);
  EXPECT_EQ(a.FreePointer, a.Image);
  EXPECT_EQ(a.ImageSize, 0x8000u);
  EXPECT_NE(a.Interface, nullptr);
  EXPECT_EQ(a.Image[0x7FFF], 0xFF);
  // A refused request must not use up a slot, or the requests for b and c below could not both
  // succeed beside a.
  EXPECT_EQ(CreateMemoryStore(&b, kScratchSlot + 1, 0, 0), EFI_OUT_OF_RESOURCES) << "larger than a slot";
  ASSERT_EQ(CreateMemoryStore(&b, kScratchSlot, 0, STORE_NON_VOLATILE), EFI_SUCCESS);
  // Slots are handed out whole, so 16 bytes use one up just as a full kScratchSlot does.
  ASSERT_EQ(CreateMemoryStore(&c, 16, 0, 0), EFI_SUCCESS);
  EXPECT_EQ(CreateMemoryStore(&d, 16, 0, 0), EFI_OUT_OF_RESOURCES) << "three slots only";
  ReleaseScratch(b.Image);
  ASSERT_EQ(CreateMemoryStore(&d, 16, 0, 0), EFI_SUCCESS);
  // After the release b.Image serves purely as an address, to show that the freed slot is the one
  // handed out again.
  EXPECT_EQ(d.Image, b.Image);
  ReleaseScratch(a.Image);
  ReleaseScratch(c.Image);
  ReleaseScratch(d.Image);
  // The pool outlives the local stores, so each slot has to be given back or a later test in this
  // process would find fewer free.
  EXPECT_EQ(ScratchSlotsInUse(), 0u);
}

// Random damage: every image is walked to an end, and no reader leaves the image (the sanitizer
// build turns an out-of-bounds read into a failure).
TEST_F(TraversalTest, DamagedImagesAreWalkedToAnEndWithoutLeavingThem) {
  // The fixed seed repeats the same sequence of numbers on each run, so a failing round can be
  // reproduced.
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    StoreBuilder b(1024 + (rng() % 3) * 512);
    // The margins keep the builder from running out of room: a head record here takes at most 10 +
    // 1 + 3 + 23 = 37 bytes, and the 64 bytes leave space for the GUID table to grow downwards.
    for (int i = 0; i < 12 && b.free_offset() + 80 < b.table_start() - 64; ++i) {
      std::u16string name(u"V");
      name += static_cast<char16_t>(u'a' + i);
      size_t r = b.AddVariable(name, (i % 2) ? kVendorGuidA : kVendorGuidB, ByteVec(rng() % 24, 0x5A));
      if (rng() % 3 == 0) b.AddDataOnly(r, ByteVec(rng() % 8, 0x11));
    }
    // Damage: random bytes over the whole image, records and GUID table alike.
    std::vector<uint8_t> image = b.image();
    // At least one byte is overwritten, because 0 is below even the smallest bound of 1, and at
    // most 20 are.
    for (int k = 0; k < 1 + static_cast<int>(rng() % 20); ++k) image[rng() % image.size()] = static_cast<uint8_t>(rng());
    // Copy into a heap block of exactly the image's size, so any overrun is caught.
    VAR_STORE_INFO* s = AddImage(image, 0, STORE_NON_VOLATILE);
    size_t steps = 0;
    // The step limit catches a walk that circles. A valid record has at least 11 bytes, so the
    // largest image, 2048 bytes, has room for fewer than 190 of them end to end.
    for (UINT8* r = FirstVariable(s); r != nullptr && steps < 10000; r = NextVariable(r, s), ++steps) {
      UINT64 size = 0;
      // The results of these readers are ignored, since damaged records may give anything. What
      // counts is that the calls return and read inside the image.
      GetRecordData(r, 2, &size, s);
      UINT32 attributes;
      GetRecordAttributes(r, s, &attributes);
      MatchRecord(r, u"Va", &kVendorGuidA, nullptr, s);
    }
    EXPECT_LT(steps, 10000u);
    EXPECT_LE(s->FreePointer, s->Image + s->ImageSize);
    gDriverState.StoreTable.Count = 0;
  }
}

}  // namespace
}  // namespace nvram_test
