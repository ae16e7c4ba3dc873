// Tests of the store image builder. Record images are checked against hand-written bytes so
// that the builder can serve as the reference for tests of the driver's own readers and writers.
#include "support/store_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>

namespace nvram_test {
namespace {

// Builds small store images in memory and compares the resulting bytes, offsets and counts with
// values worked out by hand. Records grow upward from the first record offset while 16-byte GUID
// slots grow downward from the image end, so many sizes below are chosen around the point where
// the two meet. The golden tests fix the byte layout, and the later groups cover the GUID table,
// names, checksums, interrupted writes, raw edits and rejected set-ups. Expected images start from
// the erased value 0xFF, so a stray write outside the expected bytes also fails the comparison.
// Tests share constants and helpers only; each one makes its own builders.
ByteVec Erased(size_t n) { return ByteVec(n, 0xFF); }

// Overlays bytes on an expected image without ever growing it. The function must return void
// because ASSERT_LE returns from it on failure; the calling test still carries on, with the image
// left as it was.
void Put(ByteVec& image, size_t offset, const ByteVec& bytes) {
  ASSERT_LE(offset + bytes.size(), image.size());
  std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Makes no range check, so the caller must keep offset + length within the image.
ByteVec Slice(const ByteVec& image, size_t offset, size_t length) {
  return ByteVec(image.begin() + static_cast<std::ptrdiff_t>(offset),
                 image.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

// The checksum sum of a record: Size bytes, Flags and everything from offset 10 to its end.
uint8_t CoveredSum(const ByteVec& image, size_t record) {
  // The length comes from the record's own Size field, so a damaged Size changes which bytes are
  // summed. The signature (0-3) and Next (6-8) are left out, which lets a record be linked to a
  // later one without upsetting its checksum. The sum is cut to 8 bits, and a record with a
  // correct checksum gives 0.
  const size_t size = ReadLe16(image, record + 4);
  unsigned sum = image[record + 4] + image[record + 5] + image[record + 9];
  for (size_t i = 10; i < size; ++i) sum += image[record + i];
  return static_cast<uint8_t>(sum);
}

// Every byte differs from its neighbours, so a shifted or reordered digest shows up in a
// comparison. For example, 0xD0 gives D0, D1 and so on up to EF.
std::array<uint8_t, 32> CountingDigest(uint8_t first) {
  std::array<uint8_t, 32> d{};
  std::iota(d.begin(), d.end(), first);
  return d;
}

// Stored form of the GUID: the first three fields are little-endian and the last eight bytes keep
// their text order, so 8BE4DF61 becomes 61 DF E4 8B.
const ByteVec kGlobalGuidBytes = Bytes("61DFE48B CA93 D211 AA0D 00E098032B8C");
const ByteVec kVendorABytes = Bytes("67452301 AB89 EFCD 0123 456789ABCDEF");

// ---- Golden images ----

TEST(StoreBuilderGolden, NarrowNameWithGuidIndex) {
  // The 19 (0x13) bytes are a 10-byte header, 1 byte of GUID index, 5 of name with its terminator
  // and 3 of data. Flags 0x83 combines valid (0x80), narrow name (0x02) and runtime (0x01). Next
  // is FFFFFF, which means that no record follows in the chain.
  StoreBuilder b(64);
  const size_t at = b.AddVariable(u"Lang", kGlobalVariableGuid, Text("eng"), {.runtime = true});

  ByteVec expected = Erased(64);
  Put(expected, 0, Bytes("4E564152 1300 FFFFFF 83  00  4C616E6700  656E67"));
  Put(expected, 48, kGlobalGuidBytes);  // slot 0: the last 16 bytes
  EXPECT_EQ(b.image(), expected);
  EXPECT_EQ(at, 0u);
  EXPECT_EQ(b.free_offset(), 19u);
  EXPECT_EQ(b.guid_count(), 1u);

  const RecordInfo& r = b.record(at);
  EXPECT_EQ(r.size, 19u);
  EXPECT_EQ(r.name_offset, 11u);
  EXPECT_EQ(r.name_size, 5u);
  EXPECT_EQ(r.data_offset, 16u);
  EXPECT_EQ(r.data_size, 3u);
  EXPECT_EQ(r.ext_size, 0u);
}

TEST(StoreBuilderGolden, Utf16NameWithInlineGuidAfterHeader) {
  // Records start at offset 40, leaving the space before it for the header. U+0100 does not fit
  // one byte, so the whole name is stored as UTF-16 and the narrow-name bit stays clear. The size
  // is 10 + 16 for the inline GUID + 6 for the name + 2 for data = 34 (0x22), which puts the free
  // offset at 40 + 34 = 74.
  StoreBuilder b(96, 40);
  b.SetHeader(Bytes("AABB"));
  const size_t at = b.AddVariable(u"A\u0100", kVendorGuidA, Bytes("0102"), {.inline_guid = true});

  ByteVec expected = Erased(96);
  Put(expected, 0, Bytes("AABB"));
  Put(expected, 40, Concat({Bytes("4E564152 2200 FFFFFF 84"), kVendorABytes, Bytes("4100 0001 0000  0102")}));
  EXPECT_EQ(b.image(), expected);  // the GUID table stays erased
  EXPECT_EQ(at, 40u);
  EXPECT_EQ(b.free_offset(), 74u);
  EXPECT_EQ(b.guid_count(), 0u);
  EXPECT_EQ(b.record(at).data_offset, 72u);
}

TEST(StoreBuilderGolden, DataOnlyRecordsLinkFromTheChainEnd) {
  // Next is a distance from the start of the record that holds it, not an offset in the image. The
  // linked chain runs 0, 14, 37, so the head stores 14 and d1 stores 37 - 14 = 23 (0x17). The four
  // records end at 48, exactly where GUID slot 0 begins.
  StoreBuilder b(64);
  const size_t head = b.AddVariable(u"V", kVendorGuidA, Bytes("01"));
  // A data-only record has neither GUID nor name, so its data starts straight after the 10-byte
  // header: 14 + 10 = 24.
  const size_t d1 = b.AddDataOnly(head, Bytes("0203"));
  const size_t unlinked = b.AddDataOnly(head, Bytes("04"), {.link = false});
  const size_t d3 = b.AddDataOnly(d1, Bytes("05"));  // any record of the chain names it

  ByteVec expected = Erased(64);
  Put(expected, 0, Bytes("4E564152 0E00 0E0000 82 00 5600 01"));  // Next 14: d1 follows directly
  Put(expected, 14, Bytes("4E564152 0C00 170000 88 0203"));      // Next 23: skips the unlinked one
  Put(expected, 26, Bytes("4E564152 0B00 FFFFFF 88 04"));
  Put(expected, 37, Bytes("4E564152 0B00 FFFFFF 88 05"));
  Put(expected, 48, kVendorABytes);
  EXPECT_EQ(b.image(), expected);
  EXPECT_EQ((std::vector<size_t>{head, d1, unlinked, d3}), (std::vector<size_t>{0, 14, 26, 37}));
  EXPECT_EQ(b.chain_last(head), d3);
  EXPECT_EQ(b.record(d3).chain_head, head);
  EXPECT_EQ(b.record(d1).data_offset, 24u);
}

TEST(StoreBuilderGolden, AuthenticatedExtensions) {
  StoreBuilder b(128);
  // The head's extension area takes 1 + 8 + 32 + 2 = 43 (0x2B) bytes: flags, count, digest and the
  // area's own size. With 15 bytes before it the record is 58 (0x3A) long, which is also its Next.
  // Of the attributes 0x27 only bit 0x20 reaches the flags byte.
  const size_t head = b.AddVariable(
      u"PK", kGlobalVariableGuid, Bytes("11"),
      {.auth = AuthFields{.attributes = 0x27, .count = 0x0102030405060708, .digest = CountingDigest(0xD0)}});
  // A data-only record takes its hash-free extension from auth_count: 1 flags byte, 8 bytes of
  // count and 2 of size make 11 (0x0B). Its data therefore ends 11 bytes before the record does.
  const size_t data = b.AddDataOnly(head, Bytes("22"), {.auth_count = 0x1122334455667788});

  ByteVec expected = Erased(128);
  Put(expected, 0,
      Bytes("4E564152 3A00 3A0000 D2  00  504B00  11"
            "20 0807060504030201"
            "D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDFE0E1E2E3E4E5E6E7E8E9EAEBECEDEEEF"
            "2B00"));
  Put(expected, 58, Bytes("4E564152 1600 FFFFFF D8  22  00 8877665544332211 0B00"));
  Put(expected, 112, kGlobalGuidBytes);
  EXPECT_EQ(b.image(), expected);
  EXPECT_EQ(b.record(head).ext_size, kAuthHeadExtSize);
  EXPECT_EQ(b.record(head).data_size, 1u);
  EXPECT_EQ(b.record(data).ext_size, kAuthDataExtSize);
  EXPECT_EQ(b.record(data).data_offset, 68u);
}

TEST(StoreBuilderGolden, GenericExtensions) {
  struct Case {
    const char* what;
    VariableOptions options;
    ByteVec record;
  };
  // The extension area sits at the record's end and closes with its own 16-bit size, so it can be
  // located backwards from there. That size counts the flags byte and the size field too, which
  // makes a bare area 3 bytes long. Giving a body is enough to create the area; the extension
  // option is needed only when there is nothing else to put in it.
  const Case cases[] = {
      {"bare area", {.extension = true}, Bytes("4E564152 1100 FFFFFF 92  00 5800 05  00 0300")},
      {"body and ext flags", {.ext_body = {0xAA, 0xBB}, .ext_flags = 0x80},
       Bytes("4E564152 1300 FFFFFF 92  00 5800 05  80 AABB 0500")},
      // Sum without the checksum byte: 13+00 + 92 + 00+58+00+05+01+AA+05+00 = 0x1B2; 0 - 0xB2 = 0x4E.
      {"checksum before ExtSize", {.ext_body = Bytes("AA"), .checksum = true},
       Bytes("4E564152 1300 FFFFFF 92  00 5800 05  01 AA 4E 0500")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreBuilder b(64);
    const size_t at = b.AddVariable(u"X", kVendorGuidA, Bytes("05"), c.options);
    // One extra byte is compared and must still be erased, which shows that the record stops where
    // its Size says.
    EXPECT_EQ(Slice(b.image(), at, c.record.size() + 1), Concat({c.record, Bytes("FF")}));
    // The 14 bytes before the extension area are the header (10), GUID index (1), name "X" with
    // its terminator (2) and data (1).
    EXPECT_EQ(b.record(at).ext_size, c.record.size() - 14);
    EXPECT_EQ(b.record(at).data_size, 1u);
  }
}

TEST(StoreBuilderGolden, FlagsFollowTheOptions) {
  struct Case {
    const char* what;
    VariableOptions options;
    uint8_t flags;
  };
  // Each option adds its bit to the plain 0x82, except that a wide name drops 0x02 and deletion
  // drops 0x80. An authenticated record carries the extension bit as well: 0x82 + 0x10 + 0x40 =
  // 0xD2. Raw flags replace the computed byte altogether.
  const Case cases[] = {
      {"plain", {}, 0x82},
      {"runtime", {.runtime = true}, 0x83},
      {"hardware error", {.runtime = true, .hw_error = true}, 0xA3},
      {"inline GUID", {.inline_guid = true}, 0x86},
      {"wide name", {.name_form = NameForm::kWide}, 0x80},
      {"generic extension", {.ext_body = Bytes("00")}, 0x92},
      {"authenticated", {.auth = AuthFields{}}, 0xD2},
      {"deleted", {.deleted = true}, 0x02},
      {"raw flags", {.inline_guid = true, .flags = 0xFF}, 0xFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreBuilder b(256);
    const size_t at = b.AddVariable(u"N", kVendorGuidB, Bytes("77"), c.options);
    EXPECT_EQ(b.image()[at + 9], c.flags);
  }
}

// ---- GUID table ----

TEST(StoreBuilderGuidTable, SlotsAreAllocatedReusedAndPlacedDownward) {
  // Slot n starts at image size - 16 * (n + 1), so in 256 bytes slot 0 is at 240 and slot 5 at
  // 160.
  StoreBuilder b(256);
  const size_t r0 = b.AddVariable(u"a", kVendorGuidA, {});
  const size_t r1 = b.AddVariable(u"b", kVendorGuidB, {});
  const size_t r2 = b.AddVariable(u"c", kVendorGuidA, {});
  // An inline GUID must not enter the table. Had this record registered it, the GUID would already
  // have a slot before the next call places it in slot 5.
  const size_t r3 = b.AddVariable(u"d", kVendorGuidC, {}, {.inline_guid = true});
  const size_t r4 = b.AddVariable(u"e", kVendorGuidC, {}, {.guid_index = 5});
  const size_t r5 = b.AddVariable(u"f", kVendorGuidC, {});  // found in slot 5 now

  EXPECT_EQ(b.image()[r0 + 10], 0);
  EXPECT_EQ(b.image()[r1 + 10], 1);
  EXPECT_EQ(b.image()[r2 + 10], 0);
  EXPECT_EQ(Slice(b.image(), r3 + 10, 16), GuidBytes(kVendorGuidC));
  EXPECT_EQ(b.image()[r4 + 10], 5);
  EXPECT_EQ(b.image()[r5 + 10], 5);

  // The count is the highest slot in use plus one, not the number of GUIDs: three are stored here,
  // yet the table spans six slots.
  EXPECT_EQ(b.guid_count(), 6u);
  EXPECT_EQ(b.guid_slot_offset(0), 240u);
  EXPECT_EQ(b.guid_slot_offset(5), 160u);
  EXPECT_EQ(b.table_start(), 160u);
  EXPECT_EQ(Slice(b.image(), 240, 16), GuidBytes(kVendorGuidA));
  EXPECT_EQ(Slice(b.image(), 224, 16), GuidBytes(kVendorGuidB));
  EXPECT_EQ(Slice(b.image(), 176, 48), Erased(48));  // slots 2 to 4 untouched
  EXPECT_EQ(Slice(b.image(), 160, 16), GuidBytes(kVendorGuidC));
}

TEST(StoreBuilderGuidTable, FullTableStoresNewGuidsInline) {
  // The index in a record is one byte, so the table can hold 256 GUIDs, which take 256 * 16 = 4096
  // bytes. The 256 records of 13 bytes need 3328, so 8192 leaves room for both and for the records
  // added afterwards.
  StoreBuilder b(8192);
  for (uint32_t i = 0; i < kMaxGuidSlots; ++i) {
    const size_t at = b.AddVariable(u"v", NumberedGuid(i), {});
    ASSERT_EQ(b.image()[at + 10], static_cast<uint8_t>(i));
  }
  EXPECT_EQ(b.guid_count(), 256u);
  EXPECT_EQ(b.table_start(), 8192u - 4096u);

  // With no index left for a new GUID, the builder falls back to the inline form by itself,
  // without the inline_guid option.
  const size_t fresh = b.AddVariable(u"w", kVendorGuidA, {});
  EXPECT_EQ(b.image()[fresh + 9], kRecordValid | kRecordNarrowName | kRecordInlineGuid);
  EXPECT_EQ(Slice(b.image(), fresh + 10, 16), GuidBytes(kVendorGuidA));

  // A full table is still searched, so a GUID it already holds keeps using its index; here that is
  // the last slot, 255.
  const size_t known = b.AddVariable(u"x", NumberedGuid(255), {});
  EXPECT_EQ(b.image()[known + 9], kRecordValid | kRecordNarrowName);
  EXPECT_EQ(b.image()[known + 10], 255);
  EXPECT_EQ(b.guid_count(), 256u);
}

TEST(StoreBuilderGuidTable, SetGuidSlotIsSeenByLaterRecords) {
  StoreBuilder b(128);
  // Slots 0 and 1 stay erased but count as part of the table, which is why the count becomes 3.
  b.SetGuidSlot(2, kVendorGuidB);
  EXPECT_EQ(b.guid_count(), 3u);
  EXPECT_EQ(b.FindGuidSlot(kVendorGuidB), std::optional<size_t>(2));
  const size_t at = b.AddVariable(u"a", kVendorGuidB, {});
  EXPECT_EQ(b.image()[at + 10], 2);
  // Slot 0 is erased, so a new GUID takes slot 3, the next after the highest in use.
  const size_t next = b.AddVariable(u"b", kVendorGuidA, {});
  EXPECT_EQ(b.image()[next + 10], 3);
}

// ---- Names ----

TEST(StoreBuilderNames, StoredForms) {
  struct Case {
    std::u16string name;
    NameForm form;
    bool terminate;
    bool narrow;
    ByteVec stored;
  };
  // The automatic form is narrow while every character fits one byte: U+00E9 does, U+0100 makes
  // the whole name wide. Forcing the narrow form keeps just the low byte, so U+0141 is stored as
  // 41. An empty name still takes its one-byte terminator, and an unterminated name has its data
  // directly after the last character.
  const Case cases[] = {
      {u"Lang", NameForm::kAuto, true, true, Bytes("4C616E6700")},
      {u"caf\u00E9", NameForm::kAuto, true, true, Bytes("636166E900")},
      {u"a\u0100", NameForm::kAuto, true, false, Bytes("6100 0001 0000")},
      {u"", NameForm::kAuto, true, true, Bytes("00")},
      {u"Lang", NameForm::kWide, true, false, Bytes("4C00 6100 6E00 6700 0000")},
      {u"\u0141b", NameForm::kNarrow, true, true, Bytes("416200")},
      {u"Lang", NameForm::kAuto, false, true, Bytes("4C616E67")},
      {u"ab", NameForm::kWide, false, false, Bytes("6100 6200")},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    StoreBuilder b(128);
    const size_t at = b.AddVariable(c.name, kVendorGuidA, Bytes("EE"),
                                    {.name_form = c.form, .terminate_name = c.terminate});
    const RecordInfo& r = b.record(at);
    EXPECT_EQ((b.image()[at + 9] & kRecordNarrowName) != 0, c.narrow);
    EXPECT_EQ(r.name_size, c.stored.size());
    EXPECT_EQ(Slice(b.image(), at + 11, c.stored.size()), c.stored);
    // 11 is the header plus the GUID index, and the last 1 is the data byte EE. For "Lang" in
    // narrow form this gives 11 + 5 + 1 = 17.
    EXPECT_EQ(r.size, 11 + c.stored.size() + 1);
    EXPECT_EQ(ReadLe16(b.image(), at + 4), r.size);
    EXPECT_EQ(b.image()[r.data_offset], 0xEE);
  }
}

// ---- Checksum ----

TEST(StoreBuilderChecksum, HoldsForEveryRecordShapeAndCoversExactlyItsBytes) {
  struct Case {
    const char* what;
    bool data_only;
    VariableOptions head;
    DataOptions data;
  };
  // The cases vary what lies between the header and the checksum byte: an index or inline GUID,
  // narrow or wide name, a body, authentication fields, or data alone.
  const Case cases[] = {
      {"head, index", false, {.checksum = true}, {}},
      {"head, inline, wide, runtime",
       false,
       {.name_form = NameForm::kWide, .inline_guid = true, .runtime = true, .checksum = true},
       {}},
      {"head, body and ext flags", false, {.ext_body = Bytes("0102030405"), .ext_flags = 0x80, .checksum = true}, {}},
      {"head, authenticated", false, {.auth = AuthFields{.count = 9, .digest = CountingDigest(1)}, .checksum = true}, {}},
      {"data-only", true, {}, {.checksum = true}},
      {"data-only, authenticated", true, {}, {.auth_count = 0xFEDCBA9876543210, .checksum = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreBuilder b(512);
    size_t at = b.AddVariable(u"Name", kVendorGuidC, Bytes("C0FFEE"), c.head);
    if (c.data_only) at = b.AddDataOnly(at, Bytes("ABCDEF"), c.data);
    const ByteVec& img = b.image();
    const size_t size = b.record(at).size;
    // The area is found from the record's end: at + size is one past its last byte, and ext_size
    // bytes before that lies the flags byte of the extension.
    const size_t ext = at + size - b.record(at).ext_size;
    EXPECT_EQ(img[ext] & kExtChecksum, kExtChecksum);
    EXPECT_EQ(ReadLe16(img, at + size - 2), b.record(at).ext_size);
    EXPECT_EQ(CoveredSum(img, at), 0);

    for (size_t i = 0; i < size; ++i) {
      if (i == 4 || i == 5) continue;  // a changed Size moves the record's end
      // Each byte is changed in a new copy, so that changes do not add up and cancel out. Flipping
      // bit 0 moves the sum by one either way, so a covered byte can never leave it at 0, while a
      // byte outside the sum must.
      StoreBuilder changed = b;
      changed.SetByte(at + i, static_cast<uint8_t>(img[at + i] ^ 0x01));
      const bool covered = i >= 9;  // not the signature (0-3) nor Next (6-8)
      EXPECT_EQ(CoveredSum(changed.image(), at) == 0, !covered) << "byte " << i;
    }
  }
}

TEST(StoreBuilderChecksum, AuthenticatedFieldsKeepTheirPlaceWithAChecksum) {
  StoreBuilder b(256);
  const size_t at = b.AddVariable(u"db", kVendorGuidA, {},
                                  {.auth = AuthFields{.count = 0x55, .digest = CountingDigest(0x40)}, .checksum = true});
  const RecordInfo& r = b.record(at);
  const size_t ext = at + r.size - r.ext_size;
  // The checksum adds one byte between the digest and the closing size: 43 becomes 44. The count
  // at ext + 1 and the digest at ext + 9 are therefore found at the same places with or without
  // it.
  EXPECT_EQ(r.ext_size, kAuthHeadExtSize + 1);
  EXPECT_EQ(b.image()[ext], 0x21);  // time-based attribute bit plus EXT_CHECKSUM
  EXPECT_EQ(Slice(b.image(), ext + 1, 8), Le64(0x55));
  const std::array<uint8_t, 32> digest = CountingDigest(0x40);
  EXPECT_EQ(Slice(b.image(), ext + 9, 32), ByteVec(digest.begin(), digest.end()));
}

TEST(StoreBuilderChecksum, DeletedRecordIsChecksummedBeforeTheValidBitIsCleared) {
  const VariableOptions options{.ext_body = Bytes("10"), .checksum = true};
  StoreBuilder deleted_at_once(128);
  VariableOptions deleted = options;
  deleted.deleted = true;
  // The offset is used for the second builder as well. This holds because both are built alike and
  // place their first record at the same offset.
  const size_t at = deleted_at_once.AddVariable(u"Gone", kVendorGuidA, Bytes("33"), deleted);

  StoreBuilder deleted_later(128);
  deleted_later.AddVariable(u"Gone", kVendorGuidA, Bytes("33"), options);
  deleted_later.Delete(at);

  EXPECT_EQ(deleted_at_once.image(), deleted_later.image());
  // The checksum was made for flags with 0x80 set. Removing that bit lowers a sum of 0 by 0x80,
  // which is 0x80 again in 8 bits, so the sum of a deleted record must not be expected to be 0.
  EXPECT_EQ(CoveredSum(deleted_at_once.image(), at), 0x80);  // off by exactly the valid bit
}

// ---- Interrupted writes ----

TEST(StoreBuilderInterrupted, HeadRecordStops) {
  // The complete record serves as reference, so the expected bytes of the first cut are derived by
  // erasing only its four signature bytes.
  StoreBuilder complete(128);
  const size_t at = complete.AddVariable(u"Cut", kVendorGuidB, Bytes("0102"));
  const size_t size = complete.record(at).size;

  StoreBuilder before_signature(128);
  EXPECT_EQ(before_signature.AddCutShort(u"Cut", kVendorGuidB, Bytes("0102")), at);
  ByteVec expected = complete.image();
  Put(expected, at, Erased(4));
  EXPECT_EQ(before_signature.image(), expected);  // the new GUID slot is written too
  EXPECT_EQ(before_signature.guid_count(), 1u);
  EXPECT_EQ(before_signature.free_offset(), size);

  StoreBuilder header_only(128);
  // This earlier stop leaves only Size and Flags written. The signature, name, data and GUID slot
  // are all still erased, so the GUID count stays 0. Size is 10 + 1 + 4 + 2 = 17, and the next
  // record would start after those 17 bytes.
  header_only.AddVariable(u"Cut", kVendorGuidB, Bytes("0102"), {.stop = WriteStop::kHeaderOnly});
  expected = Erased(128);
  Put(expected, 4, Le16(static_cast<uint16_t>(size)));
  expected[9] = 0x82;
  EXPECT_EQ(header_only.image(), expected);
  EXPECT_EQ(header_only.guid_count(), 0u);
  EXPECT_EQ(header_only.free_offset(), size);  // the record's Size claims the space
}

TEST(StoreBuilderInterrupted, DataOnlyStopsLeaveTheChainAlone) {
  struct Case {
    const char* what;
    DataOptions options;
    ByteVec written;  // the 12 bytes at the data-only record
  };
  // The first case is a finished record that nothing points to; the other two lack the signature,
  // and the last lacks its data as well. In all three Size is 10 + 2 = 12, so the space is taken
  // although the chain does not change.
  const Case cases[] = {
      {"not linked", {.link = false}, Bytes("4E564152 0C00 FFFFFF 88 ABCD")},
      {"before signature", {.stop = WriteStop::kBeforeSignature}, Bytes("FFFFFFFF 0C00 FFFFFF 88 ABCD")},
      {"header only", {.stop = WriteStop::kHeaderOnly}, Bytes("FFFFFFFF 0C00 FFFFFF 88 FFFF")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreBuilder b(128);
    const size_t head = b.AddVariable(u"V", kVendorGuidA, Bytes("01"));
    const size_t cut = b.AddDataOnly(head, Bytes("ABCD"), c.options);
    EXPECT_EQ(Slice(b.image(), cut, 12), c.written);
    EXPECT_EQ(ReadLe24(b.image(), head + 6), kNoNext);
    EXPECT_EQ(b.chain_last(head), head);

    // The next complete update links from the head, past the interrupted record.
    const size_t next = b.AddDataOnly(head, Bytes("EF"));
    // The head is 14 bytes and the interrupted record 12, so the next record lies at 26 and the
    // head's Next becomes 26, not 14.
    EXPECT_EQ(ReadLe24(b.image(), head + 6), next - head);
  }
}

// ---- Raw edits ----

TEST(StoreBuilderEdits, FlashLikeAndRawChanges) {
  StoreBuilder b(64);
  // SetByte stores a value outright, while ClearBits can only turn ones into zeros, as flash does
  // without an erase: 0xA5 without 0x0F is 0xA0, and an erased 0xFF without 0x81 is 0x7E. An empty
  // mask changes nothing.
  b.SetByte(0, 0xA5).ClearBits(0, 0x0F).ClearBits(1, 0x81);
  EXPECT_EQ(b.image()[0], 0xA0);
  EXPECT_EQ(b.image()[1], 0x7E);
  b.ClearBits(0, 0x00);
  EXPECT_EQ(b.image()[0], 0xA0);

  b.Write(2, Bytes("0102"));
  EXPECT_EQ(Slice(b.image(), 0, 5), Bytes("A07E0102FF"));
}

TEST(StoreBuilderEdits, LinkJoinsAnUnlinkedRecordToTheChain) {
  StoreBuilder b(128);
  const size_t head = b.AddVariable(u"V", kVendorGuidA, Bytes("01"));
  const size_t late = b.AddDataOnly(head, Bytes("02"), {.link = false});
  // Link must update the builder's idea of the chain end as well as the bytes. Otherwise the
  // following AddDataOnly would link from the head again and overwrite the Next just set.
  b.Link(head, late);
  EXPECT_EQ(ReadLe24(b.image(), head + 6), late - head);
  EXPECT_EQ(b.chain_last(head), late);
  const size_t next = b.AddDataOnly(head, Bytes("03"));
  EXPECT_EQ(ReadLe24(b.image(), late + 6), next - late);

  // SetNext writes the three bytes as given, low byte first, even though no record lies at that
  // distance.
  b.SetNext(next, 0x123456);
  EXPECT_EQ(Slice(b.image(), next + 6, 3), Bytes("563412"));
}

TEST(StoreBuilderEdits, GarbageIsAppendedVerbatim) {
  StoreBuilder b(64, 8);
  // Garbage takes space without becoming a record: the record after it starts at 8 + 3 = 11 with
  // no padding for alignment, and the list of record offsets leaves the garbage out.
  EXPECT_EQ(b.AddGarbage(Bytes("00 11 22")), 8u);
  const size_t at = b.AddVariable(u"x", kVendorGuidA, {}, {.inline_guid = true});
  EXPECT_EQ(at, 11u);
  EXPECT_EQ(Slice(b.image(), 8, 4), Bytes("00 11 22 4E"));
  EXPECT_EQ(b.record_offsets(), std::vector<size_t>{11});
}

TEST(StoreBuilderEdits, StoreImageAsVariableData) {
  StoreBuilder defaults(48);
  defaults.AddVariable(u"Setup", kVendorGuidB, Bytes("0001"));
  StoreBuilder nv(256, 96);
  // The whole 48-byte image, its erased gap and GUID slot included, becomes the data. The offset
  // is 96 for the first record, 11 for header and index, and 12 for the name of 11 characters with
  // its terminator.
  const size_t at = nv.AddVariable(u"StdDefaults", kDefaultsVariableGuid, defaults.image());
  const RecordInfo& r = nv.record(at);
  EXPECT_EQ(r.data_offset, 96u + 11 + 12);
  EXPECT_EQ(r.data_size, 48u);
  EXPECT_EQ(Slice(nv.image(), r.data_offset, r.data_size), defaults.image());
}

// ---- Misuse ----

TEST(StoreBuilderMisuse, BrokenSetUpsThrow) {
  // Lambdas without captures convert to plain function pointers, so each case makes its own
  // builder and a throw in one leaves nothing behind for the next.
  struct Case {
    const char* what;
    void (*run)();
  };
  const Case cases[] = {
      {"record into the slot it needs",
       [] {
         StoreBuilder b(48);
         b.AddVariable(u"x", kVendorGuidA, ByteVec(20, 0));  // ends at 33, slot 0 starts at 32
       }},
      {"record past the image end",
       [] {
         // The inline GUID rules out the table as the cause: 10 + 16 + 2 + 23 = 51 bytes exceed
         // the 48 of the image itself.
         StoreBuilder b(48);
         b.AddVariable(u"x", kVendorGuidA, ByteVec(23, 0), {.inline_guid = true});
       }},
      {"garbage into the table",
       [] {
         // Slot 0 starts at 48 - 16 = 32, so 33 bytes of garbage reach one byte into it.
         StoreBuilder b(48);
         b.SetGuidSlot(0, kVendorGuidA);
         b.AddGarbage(ByteVec(33, 0));
       }},
      {"slot over the records",
       [] {
         // The opposite order of the case above: the garbage ends at 20, and slot 1 would start at
         // 48 - 32 = 16.
         StoreBuilder b(48);
         b.AddGarbage(ByteVec(20, 0));
         b.SetGuidSlot(1, kVendorGuidA);
       }},
      {"record larger than the Size field",
       [] {
         // The image has ample room, so the limit that is met is the 16-bit Size field, whose
         // largest value is 0xFFFF.
         StoreBuilder b(0x20000);
         b.AddVariable(u"x", kVendorGuidA, ByteVec(0x10000, 0));
       }},
      {"inline GUID and an index", [] { StoreBuilder(64).AddVariable(u"x", kVendorGuidA, {}, {.inline_guid = true, .guid_index = 1}); }},
      {"data-only for an unknown record", [] { StoreBuilder(64).AddDataOnly(0, Bytes("00")); }},
      {"header over the records", [] { StoreBuilder(64, 2).SetHeader(Bytes("000000")); }},
      {"first record beyond the image", [] { StoreBuilder(8, 9); }},
      {"link distance beyond 24 bits",
       [] {
         // The image extends beyond offset 0xFFFFFF, so the data-only record itself would fit and
         // only the distance to it is out of range.
         StoreBuilder b(0x1000100);
         const size_t head = b.AddVariable(u"x", kVendorGuidA, {}, {.inline_guid = true});  // 28 bytes
         b.AddGarbage(ByteVec(0xFFFFFF - 28, 0));
         b.AddDataOnly(head, Bytes("00"));  // would need Next = 0xFFFFFF, which means "none"
       }},
      {"link backwards",
       [] {
         StoreBuilder b(64);
         b.Link(10, 10);
       }},
      {"write past the end", [] { StoreBuilder(8).Write(7, Bytes("0000")); }},
      {"extension body over 255 bytes", [] { SmallBytes(ByteVec(256, 0)); }},
      {"odd hex", [] { Bytes("ABC"); }},
      {"non-hex", [] { Bytes("GG"); }},
      {"short GUID", [] { ParseGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8"); }},
      {"GUID without dashes", [] { ParseGuid("8BE4DF6193CA11D2AA0D00E098032B8C0000"); }},
      {"GUID with a non-hex digit", [] { ParseGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8X"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_ANY_THROW(c.run());
  }
}

TEST(StoreBuilderMisuse, RecordMayEndRightAtTheTable) {
  // One data byte fewer than the first misuse case, which pins the limit from both sides: ending
  // at the table's first byte is allowed, and going past it is not.
  StoreBuilder b(48);
  EXPECT_NO_THROW(b.AddVariable(u"x", kVendorGuidA, ByteVec(19, 0)));  // 10 + 1 + 2 + 19 = 32
  EXPECT_EQ(b.free_offset(), b.table_start());
}

// ---- GUID and byte helpers ----

TEST(GuidHelpers, TextAndBytes) {
  struct Case {
    const char* text;
    EFI_GUID guid;
    const char* stored;
  };
  // Each row is checked in three directions: text to GUID, GUID to stored bytes, and GUID back to
  // text. Formatting gives upper-case digits, while parsing takes either case.
  const Case cases[] = {
      {"8BE4DF61-93CA-11D2-AA0D-00E098032B8C", kGlobalVariableGuid, "61DFE48B CA93 D211 AA0D 00E098032B8C"},
      {"4599D26F-1A11-49B8-B91F-858745CFF824", kDefaultsVariableGuid, "6FD29945 111A B849 B91F 858745CFF824"},
      {"01234567-89AB-CDEF-0123-456789ABCDEF", kVendorGuidA, "67452301 AB89 EFCD 0123 456789ABCDEF"},
      {"FEDCBA98-7654-3210-FEDC-BA9876543210", kVendorGuidB, "98BADCFE 5476 1032 FEDC BA9876543210"},
      {"5A5A5A5A-A5A5-5A5A-A5A5-5A5A5A5A5A5A", kVendorGuidC, "5A5A5A5A A5A5 5A5A A5A5 5A5A5A5A5A5A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(SameGuid(ParseGuid(c.text), c.guid));
    EXPECT_EQ(GuidBytes(c.guid), Bytes(c.stored));
    EXPECT_EQ(FormatGuid(c.guid), c.text);
  }
  EXPECT_TRUE(SameGuid(ParseGuid("8be4df61-93ca-11d2-aa0d-00e098032b8c"), kGlobalVariableGuid));
  EXPECT_FALSE(SameGuid(kVendorGuidA, kVendorGuidB));
  // Numbered GUIDs have to differ from one another, since the full-table test relies on each one
  // claiming a slot of its own.
  EXPECT_FALSE(SameGuid(NumberedGuid(1), NumberedGuid(256)));
}

TEST(ByteHelpers, LittleEndianAndText) {
  // Hex text may contain spaces and line breaks and mix upper and lower case, which is what lets
  // the golden images above be grouped by field.
  EXPECT_EQ(Bytes(" 0a Ff\n10 "), (ByteVec{0x0A, 0xFF, 0x10}));
  EXPECT_EQ(Text("NVAR"), Bytes("4E564152"));
  EXPECT_EQ(Utf16Bytes(u"A\u20AC"), Bytes("4100 AC20"));
  EXPECT_EQ(Le16(0x1234), Bytes("3412"));
  // 0xFFFFFF is the largest value three bytes hold and is accepted here, although as a Next it
  // means that there is none. One more needs a 25th bit and throws instead of being cut short.
  EXPECT_EQ(Le24(0xFFFFFF), Bytes("FFFFFF"));
  EXPECT_EQ(Le32(0x12345678), Bytes("78563412"));
  EXPECT_EQ(Le64(0x0102030405060708), Bytes("0807060504030201"));
  EXPECT_EQ(Concat({Bytes("01"), {}, Bytes("0203")}), Bytes("010203"));
  EXPECT_THROW(Le24(0x1000000), std::out_of_range);
}

}  // namespace
}  // namespace nvram_test
