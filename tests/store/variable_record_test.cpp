// The record format: validity against the free pointer, the checksum, chains, data, attributes,
// name matching and variable identity.
#include "store/variable_record.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "driver/driver_state.h"
#include "support/store_builder.h"
#include "support/store_table_fixture.h"

namespace nvram_test {
namespace {

// These tests set the free pointer themselves, so that record checks do not depend on the scan
// that finds the end of a store. Records that were left unfinished on purpose then still lie below
// the pointer.
class RecordTest : public StoreTableTest {
 protected:
  // A store over the builder's image whose free pointer is exactly where the builder stopped.
  VAR_STORE_INFO* StoreOver(StoreBuilder& b, UINT8 flags = STORE_NON_VOLATILE) {
    VAR_STORE_INFO* s = AddStore(b, flags);
    // This must come after AddStore, which sets up the cursors and would otherwise decide where
    // the store ends.
    s->FreePointer = s->Image + b.free_offset();
    return s;
  }
  UINT8* At(VAR_STORE_INFO* s, size_t offset) { return s->Image + offset; }
};

// One header to write at offset 0 and the verdict expected for it. The next field is a distance
// from the start of the record, not an offset in the image.
struct HeaderCase {
  const char* what;
  uint16_t size;
  uint8_t flags;
  uint32_t next;
  bool valid;
};

// A header has 10 bytes, so a Size of 10 is refused and 11 is the smallest accepted. An erased
// Size or erased Flags mean that the header was not fully written, whereas the link plays no part
// in the verdict.
TEST_F(RecordTest, HeaderRulesDecideValidity) {
  const HeaderCase cases[] = {
      {"smallest record: empty 8-bit name, no data", 11, 0x82, kNoNext, true},
      {"header alone", 10, 0x82, kNoNext, false},
      {"size below a header", 3, 0x82, kNoNext, false},
      {"erased size", 0xFFFF, 0x82, kNoNext, false},
      {"largest size", 65534, 0x82, kNoNext, true},
      {"erased flags", 11, 0xFF, kNoNext, false},
      {"next directly behind", 11, 0x82, 11, true},
      // A link that leads nowhere does not cost the record its validity: it only ends the chain.
      {"next inside the record", 11, 0x82, 10, true},
      {"next at the free pointer", 11, 0x82, 65600, true},
      {"next past the free pointer", 11, 0x82, 65601, true},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.what);
    StoreBuilder b(70000);
    // These are the 10 header bytes in order: the signature at 0, the 16-bit Size at 4, the 24-bit
    // link at 6 and the Flags at 9, with the numbers in little-endian form.
    b.Write(0, Concat({Text("NVAR"), Le16(c.size), Le24(c.next), {c.flags}}));
    VAR_STORE_INFO* s = AddStore(b, STORE_NON_VOLATILE);
    // The pointer lies above the largest Size, 65534, so that the record can fit, and the image of
    // 70000 bytes reaches beyond it. Links of 65600 and 65601 then land exactly on the pointer and
    // one byte past it.
    s->FreePointer = s->Image + 65600;
    EXPECT_EQ(IsValidRecord(s->Image, s), c.valid);
    gDriverState.StoreTable.Count = 0;
  }
}

TEST_F(RecordTest, ARecordMustEndAtOrBeforeTheFreePointer) {
  StoreBuilder b(4096);
  size_t r = b.AddVariable(u"Lang", kVendorGuidA, Text("eng"));
  VAR_STORE_INFO* s = StoreOver(b);
  EXPECT_TRUE(IsValidRecord(At(s, r), s));
  // The builder stopped right behind the record, so its end and the free pointer coincide. One
  // byte less leaves the last byte of the record outside the used area.
  s->FreePointer -= 1;
  EXPECT_FALSE(IsValidRecord(At(s, r), s));
  s->FreePointer = s->Image;  // a record at or after the free pointer is never valid
  EXPECT_FALSE(IsValidRecord(At(s, r), s));
}

// A checksum mismatch costs a live record its validity but not a deleted one. Deleting changes the
// Flags byte, which the sum covers, so checking deleted records as well would turn each deletion
// into an invalid record.
TEST_F(RecordTest, ChecksumIsVerifiedOnlyOnLiveRecords) {
  StoreBuilder b(4096);
  VariableOptions sum;
  sum.checksum = true;
  size_t good = b.AddVariable(u"Good", kVendorGuidA, Text("abcd"), sum);
  size_t broken = b.AddVariable(u"Broken", kVendorGuidA, Text("abcd"), sum);
  VariableOptions deleted = sum;
  deleted.deleted = true;
  size_t gone = b.AddVariable(u"Gone", kVendorGuidA, Text("abcd"), deleted);
  VAR_STORE_INFO* s = StoreOver(b);
  const RecordInfo& info = b.record(broken);
  // RecordInfo gives offsets within the image, so the start of the record is subtracted before
  // indexing from the record itself.
  At(s, broken)[info.data_offset - broken] ^= 0x01;

  EXPECT_EQ(ComputeRecordChecksum(At(s, good)), 0);
  EXPECT_TRUE(IsValidRecord(At(s, good), s));
  EXPECT_NE(ComputeRecordChecksum(At(s, broken)), 0);
  EXPECT_FALSE(IsValidRecord(At(s, broken), s));
  // Clearing the valid flag broke the checksum; a deleted record stays valid (and not live).
  EXPECT_NE(ComputeRecordChecksum(At(s, gone)), 0);
  EXPECT_TRUE(IsValidRecord(At(s, gone), s));
  EXPECT_FALSE(IsLiveHeadRecord(At(s, gone)));
}

// The checksum covers the Size bytes, the Flags byte and every byte from offset 10 to the end
// (the GUID index, name, data and extension): a flipped bit in any of them leaves the record
// invalid. (The ExtSize bytes and the EXT_CHECKSUM bit locate and announce the checksum, so a
// change there is not a checksum mismatch.) Signature and Next are not covered: a link
// programmed later keeps the sum.
TEST_F(RecordTest, ChecksumCoversFlagsAndEveryByteFromTheGuidIndexOn) {
  StoreBuilder b(4096);
  VariableOptions sum;
  sum.checksum = true;
  size_t r = b.AddVariable(u"Sum", kVendorGuidA, Text("xyz"), sum);
  b.AddVariable(u"After", kVendorGuidA, Text("a"));
  const RecordInfo& info = b.record(r);
  // With the 8-bit name Sum and three data bytes this is 10 + 1 + 4 + 3 = 18. The loop below
  // therefore flips bytes 11 to 17, while the Flags, the GUID index and the extension bytes are
  // listed by hand.
  const size_t extFlags = info.size - info.ext_size;  // ExtFlags, then the checksum, then ExtSize
  struct Flip {
    std::string what;
    size_t at;
    uint8_t bit;
  };
  std::vector<Flip> flips = {{"Flags", 9, RECORD_RUNTIME}, {"GUID index", 10, 0x01}, {"ExtFlags", extFlags, 0x02},
                             {"checksum byte", extFlags + 1, 0x01}};
  for (size_t at = 11; at < extFlags; ++at) flips.push_back({"name or data byte " + std::to_string(at), at, 0x01});
  VAR_STORE_INFO* s = StoreOver(b);
  // The record has to be valid before any flip, or the failures expected below would prove
  // nothing.
  ASSERT_TRUE(IsValidRecord(At(s, r), s));
  for (const Flip& f : flips) {
    SCOPED_TRACE(f.what);
    At(s, r)[f.at] ^= f.bit;
    EXPECT_FALSE(IsValidRecord(At(s, r), s)) << "a flipped covered byte leaves the record valid";
    // Flipping the same bit again restores the byte, so each case is judged with a single bit
    // changed.
    At(s, r)[f.at] ^= f.bit;
  }
  UINT8* rec = At(s, r);
  rec[6] = 0x20;  // a link programmed later
  rec[7] = 0x00;
  rec[8] = 0x00;
  // The sum is asked for directly here, because IsValidRecord weighs more than the checksum and
  // would not show which bytes the sum leaves out.
  EXPECT_EQ(ComputeRecordChecksum(rec), 0);
  rec[0] ^= 0x01;  // the signature
  EXPECT_EQ(ComputeRecordChecksum(rec), 0);
  // A record without the checksum flag always reports 0.
  size_t plain = b.AddVariable(u"Plain", kVendorGuidA, Text("xyz"));
  // Plain was added after the store was opened and lies behind its free pointer, so it is read
  // from the builder's own image.
  EXPECT_EQ(ComputeRecordChecksum(b.image().data() + plain), 0);
}

// The Size bytes are covered: a record one byte (or 256 bytes) longer, the extra bytes 0, carries
// the same sum over everything but its Size; with the checksum byte of the shorter record it is
// invalid only because its Size counts.
TEST_F(RecordTest, ChecksumCoversBothSizeBytes) {
  // The shorter record has 22 bytes, 0x0016. One more makes 0x0017 and 256 more make 0x0116, so
  // each pass raises a different Size byte by one and leaves the other alone.
  for (size_t extra : {size_t{1}, size_t{256}}) {
    SCOPED_TRACE(extra == 1 ? "Size, low byte" : "Size, high byte");
    StoreBuilder b(4096);
    VariableOptions sum;
    sum.checksum = true;
    size_t shorter = b.AddVariable(u"Sum", kVendorGuidA, Text("xyz"), sum);
    ByteVec longerData = Text("xyz");
    // Zero bytes add nothing to a byte sum, so the longer data by itself does not change the
    // checksum.
    longerData.resize(3 + extra, 0x00);
    size_t longer = b.AddVariable(u"Sum", kVendorGuidB, longerData, sum);
    const RecordInfo& s1 = b.record(shorter);
    const RecordInfo& s2 = b.record(longer);
    ASSERT_EQ(s2.size - s1.size, extra);
    VAR_STORE_INFO* s = StoreOver(b);
    // The longer record is valid with its own checksum, so the refusal at the end can come from
    // nothing but the replaced byte.
    EXPECT_TRUE(IsValidRecord(At(s, longer), s));
    // The checksum byte follows ExtFlags, the first byte of the extension, hence the + 1.
    const size_t checksum1 = s1.size - s1.ext_size + 1;
    const size_t checksum2 = s2.size - s2.ext_size + 1;
    At(s, longer)[checksum2] = At(s, shorter)[checksum1];
    // Both records name their GUID by index: slot 0 and 1 differ in the index byte by one, which
    // the test takes out again.
    At(s, longer)[checksum2] = static_cast<uint8_t>(At(s, longer)[checksum2] - (At(s, longer)[10] - At(s, shorter)[10]));
    // Every other difference has been balanced, so the sum is off by the one that was added to a
    // Size byte. If Size were left out, the borrowed checksum would fit and the record would pass.
    EXPECT_FALSE(IsValidRecord(At(s, longer), s)) << "the Size is not part of the sum";
  }
}

TEST_F(RecordTest, ChainEndsAtItsLastValidRecord) {
  StoreBuilder b(4096);
  size_t head = b.AddVariable(u"Count", kVendorGuidA, Text("1"));
  size_t second = b.AddDataOnly(head, Text("22"));
  size_t third = b.AddDataOnly(head, Text("333"));
  VAR_STORE_INFO* s = StoreOver(b);
  // The walk along the chain may start at the head or at an update in the middle and ends at the
  // same record.
  EXPECT_EQ(GetLastRecord(At(s, head), s), At(s, third));
  EXPECT_EQ(GetLastRecord(At(s, second), s), At(s, third));

  UINT64 size = 0;
  // The 6 is the byte size of the head's name, Count plus its terminator. The caller passes the
  // head, and the data comes from the last record of the chain, which has no name of its own.
  UINT8* data = GetRecordData(At(s, head), 6, &size, s);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), "333");
}

TEST_F(RecordTest, LinkToAnUnfinishedRecordLeavesThePreviousValue) {
  StoreBuilder b(4096);
  size_t head = b.AddVariable(u"Count", kVendorGuidA, Text("old"));
  DataOptions cut;
  cut.stop = WriteStop::kBeforeSignature;
  size_t unfinished = b.AddDataOnly(head, Text("new"), cut);
  b.Link(head, unfinished);  // the link was programmed but the record never got its signature
  VAR_STORE_INFO* s = StoreOver(b);
  // The head stays the last valid record, so an update interrupted before its signature was
  // written leaves the old value readable.
  EXPECT_EQ(GetLastRecord(At(s, head), s), At(s, head));
  UINT64 size = 0;
  UINT8* data = GetRecordData(At(s, head), 6, &size, s);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), "old");
  // Starting on a record that is itself invalid gives null, unlike a chain that merely links to
  // one.
  EXPECT_EQ(GetLastRecord(At(s, unfinished), s), nullptr);
}

// A link is followed only to a valid data-only record. In each other case the holder counts as the
// last record and keeps both its validity and its value.
TEST_F(RecordTest, LinkThatLeadsNowhereEndsTheChainAtItsHolder) {
  struct Case {
    const char* what;
    uint32_t next;
  };
  // The first link, 0xFF7F20, still has an erased high byte and points far outside the image. The
  // third, 0xFF0 = 4080, is inside the 4096 bytes but well beyond the few that are used.
  const Case cases[] = {
      {"torn high byte", 0xFF7F00 | 0x20},
      {"inside the record", 4},
      {"past the free pointer", 0x000FF0},
      {"onto a head record", 0},  // filled in below: the distance to the second variable
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreBuilder b(4096);
    size_t head = b.AddVariable(u"V", kVendorGuidA, Text("old"));
    size_t other = b.AddVariable(u"W", kVendorGuidA, Text("other"));
    // A zero in the table stands for the distance to W, which is 10 + 1 + 2 + 3 = 16 bytes. That
    // link reaches a perfectly valid record, but one that begins another variable, and following
    // it would return the value of W for V.
    b.SetNext(head, c.next != 0 ? c.next : static_cast<uint32_t>(other - head));
    VAR_STORE_INFO* s = StoreOver(b);
    EXPECT_TRUE(IsValidRecord(At(s, head), s));
    EXPECT_EQ(GetLastRecord(At(s, head), s), At(s, head));
    UINT64 size = 0;
    UINT8* data = GetRecordData(At(s, head), 2, &size, s);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), "old");
    gDriverState.StoreTable.Count = 0;
  }
}

TEST_F(RecordTest, ChainLinkingToABrokenChecksumEndsBeforeIt) {
  StoreBuilder b(4096);
  size_t head = b.AddVariable(u"V", kVendorGuidA, Text("1"));
  DataOptions sum;
  sum.checksum = true;
  size_t update = b.AddDataOnly(head, Text("2"), sum);
  VAR_STORE_INFO* s = StoreOver(b);
  // Byte 10 is the first one behind the header and is covered by the sum, so the update becomes
  // invalid although its header and the link to it are intact.
  At(s, update)[10] ^= 0xFF;
  EXPECT_EQ(GetLastRecord(At(s, head), s), At(s, head));
}

// Both records end in an extension, and the value read must stop before it: more-certs is returned
// as 10 characters with no authentication fields behind them.
TEST_F(RecordTest, RecordDataSizeExcludesTheExtension) {
  StoreBuilder b(4096);
  VariableOptions auth;
  auth.auth = AuthFields{};
  size_t head = b.AddVariable(u"db", kVendorGuidA, Text("certs"), auth);
  DataOptions authData;
  authData.auth_count = 7;
  b.AddDataOnly(head, Text("more-certs"), authData);
  VAR_STORE_INFO* s = StoreOver(b);
  UINT64 size = 0;
  UINT8* data = GetRecordData(At(s, head), 3, &size, s);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), "more-certs");
}

TEST_F(RecordTest, ImplausibleExtensionSizeGivesNoData) {
  StoreBuilder b(4096);
  VariableOptions ext;
  ext.ext_body = Bytes("0000");
  size_t r = b.AddVariable(u"X", kVendorGuidA, Text("data"), ext);
  VAR_STORE_INFO* s = StoreOver(b);
  const RecordInfo& info = b.record(r);
  UINT8* end = At(s, r) + info.size;
  // ExtSize is the last two bytes of a record in little-endian order, so this claims 0x00F0 = 240
  // bytes, more than the whole record has. Subtracting that would make the data size negative, so
  // the reader has to give up and return null.
  end[-2] = 0xF0;  // ExtSize claims more than the record holds
  end[-1] = 0x00;
  UINT64 size = 0;
  EXPECT_EQ(GetRecordData(At(s, r), 2, &size, s), nullptr);
}

// The store flags are part of a case because the same record yields different attributes in
// different stores.
struct AttributeCase {
  const char* what;
  VariableOptions options;
  UINT8 store_flags;
  UINT32 expected;
};

// The expected values are sums of UEFI attribute bits: 0x01 non-volatile, 0x02 boot-service
// access, 0x04 runtime access, 0x08 hardware error record and 0x20 time-based authentication. The
// non-volatile bit comes from the store and the others do not, so the same runtime record gives
// 0x06 in a volatile store and 0x07 in a non-volatile one.
TEST_F(RecordTest, AttributesComeFromRecordAndStore) {
  VariableOptions rt;
  rt.runtime = true;
  VariableOptions hw;
  hw.runtime = true;
  hw.hw_error = true;
  VariableOptions auth;
  auth.runtime = true;
  auth.auth = AuthFields{EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, 0, {}};
  const AttributeCase cases[] = {
      {"volatile boot-time", {}, 0, 0x02},
      {"volatile runtime", rt, 0, 0x06},
      {"non-volatile runtime", rt, STORE_NON_VOLATILE, 0x07},
      {"defaults store", rt, STORE_NON_VOLATILE | STORE_DEFAULTS | STORE_HIDE_REPEATS, 0x07},
      {"hardware error record", hw, STORE_NON_VOLATILE, 0x0F},
      {"time-based authenticated", auth, STORE_NON_VOLATILE, 0x27},
  };
  for (const AttributeCase& c : cases) {
    SCOPED_TRACE(c.what);
    StoreBuilder b(4096);
    size_t r = b.AddVariable(u"Var", kVendorGuidA, Text("d"), c.options);
    VAR_STORE_INFO* s = StoreOver(b, c.store_flags);
    UINT32 attributes = 0;
    EXPECT_EQ(GetRecordAttributes(At(s, r), s, &attributes), EFI_SUCCESS);
    EXPECT_EQ(attributes, c.expected);
    gDriverState.StoreTable.Count = 0;
  }
}

// A data-only record carries a new value and no attributes of its own, so callers must ask the
// head record. A null record or a null output pointer gets the same error.
TEST_F(RecordTest, AttributesOfADataOnlyRecordAreRefused) {
  StoreBuilder b(4096);
  size_t head = b.AddVariable(u"Var", kVendorGuidA, Text("d"));
  size_t update = b.AddDataOnly(head, Text("e"));
  VAR_STORE_INFO* s = StoreOver(b);
  UINT32 attributes = 0;
  EXPECT_EQ(GetRecordAttributes(At(s, update), s, &attributes), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetRecordAttributes(At(s, head), s, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetRecordAttributes(nullptr, s, &attributes), EFI_INVALID_PARAMETER);
}

// The name_size field is the stored size in bytes with the terminator, so BootOrder counts 10 in
// 8-bit form and 20 in UTF-16. Cases that do not match hold 0, which is not compared.
struct MatchCase {
  const char* what;
  std::u16string stored;
  NameForm form;
  std::u16string query;
  bool matches;
  UINT64 name_size;
};

// Both sides have to end together, which is why a longer and a shorter query are tried. Characters
// are compared at full width: U+0141 shares its low byte 0x41 with the letter A, and a comparison
// cut to 8 bits would confuse the two.
TEST_F(RecordTest, NamesMatchExactlyInEitherStoredForm) {
  const MatchCase cases[] = {
      {"8-bit name, same characters", u"BootOrder", NameForm::kNarrow, u"BootOrder", true, 10},
      {"UTF-16 name", u"BootOrder", NameForm::kWide, u"BootOrder", true, 20},
      {"letter case differs", u"BootOrder", NameForm::kNarrow, u"bootorder", false, 0},
      {"query longer", u"Boot", NameForm::kNarrow, u"Boot0001", false, 0},
      {"query shorter", u"Boot0001", NameForm::kNarrow, u"Boot", false, 0},
      {"empty name", u"", NameForm::kNarrow, u"", true, 1},
      {"character above 0xFF never equals an 8-bit one", u"\u0141od", NameForm::kNarrow, u"\u0141od", false, 0},
      {"wide character stored wide", u"\u0141od", NameForm::kAuto, u"\u0141od", true, 8},
      {"Latin-1 character stored 8-bit", u"Caf\u00e9", NameForm::kAuto, u"Caf\u00e9", true, 5},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.what);
    StoreBuilder b(4096);
    VariableOptions o;
    // With kAuto the stored form depends on the characters: U+00E9 fits in one byte, so that name
    // takes 5 bytes, while U+0141 does not, so its name takes 4 * 2 = 8.
    o.name_form = c.form;
    size_t r = b.AddVariable(c.stored, kVendorGuidA, Text("v"), o);
    VAR_STORE_INFO* s = StoreOver(b);
    UINT64 size = 0;
    EXPECT_EQ(MatchRecord(At(s, r), c.query.c_str(), &kVendorGuidA, &size, s), c.matches);
    if (c.matches) {
      EXPECT_EQ(size, c.name_size);
    }
    gDriverState.StoreTable.Count = 0;
  }
}

TEST_F(RecordTest, MatchNeedsTheGuidAndATerminatedName) {
  StoreBuilder b(4096);
  size_t indexed = b.AddVariable(u"Name", kVendorGuidA, Text("v"));
  VariableOptions inl;
  inl.inline_guid = true;
  size_t inlined = b.AddVariable(u"Name", kVendorGuidB, Text("v"), inl);
  VariableOptions open;
  open.terminate_name = false;
  // With no terminator and no data, the last letter of the name is also the last byte of the
  // record. A comparison that went on looking for the zero byte would read beyond the record, so
  // this must count as no match.
  size_t unterminated = b.AddVariable(u"Open", kVendorGuidA, {}, open);
  VAR_STORE_INFO* s = StoreOver(b);
  EXPECT_TRUE(MatchRecord(At(s, indexed), u"Name", &kVendorGuidA, nullptr, s));
  EXPECT_FALSE(MatchRecord(At(s, indexed), u"Name", &kVendorGuidB, nullptr, s));
  EXPECT_TRUE(MatchRecord(At(s, inlined), u"Name", &kVendorGuidB, nullptr, s));
  // An inline GUID starts right behind the 10-byte header, in the place where other records keep
  // their index byte.
  EXPECT_EQ(GetRecordGuid(At(s, inlined), s), At(s, inlined) + 10);
  EXPECT_FALSE(MatchRecord(At(s, unterminated), u"Open", &kVendorGuidA, nullptr, s));
}

// Slot n starts at the image size minus 16 * (n + 1), so slot 200 would start at 256 - 3216 =
// -2960. The lookup has to refuse it before forming a pointer, and a record without a GUID matches
// no query.
TEST_F(RecordTest, GuidIndexOutsideTheImageNamesNoGuid) {
  StoreBuilder b(256);
  VariableOptions o;
  o.guid_index = 0;
  size_t r = b.AddVariable(u"A", kVendorGuidA, Text("v"), o);
  b.SetByte(r + 10, 200);  // slot 200 would lie 3 KiB below a 256-byte image
  VAR_STORE_INFO* s = StoreOver(b);
  EXPECT_EQ(GetRecordGuid(At(s, r), s), nullptr);
  EXPECT_FALSE(MatchRecord(At(s, r), u"A", &kVendorGuidA, nullptr, s));
}

TEST_F(RecordTest, SameVariableAcrossStores) {
  StoreBuilder nv(4096);
  size_t a = nv.AddVariable(u"Lang", kVendorGuidA, Text("x"));
  StoreBuilder other(4096);
  // With another GUID in slot 0, the same index means different GUIDs in the two stores. Identity
  // must therefore rest on the GUID itself and not on the index.
  other.SetGuidSlot(0, kVendorGuidC);
  VariableOptions inl;
  inl.inline_guid = true;
  size_t b = other.AddVariable(u"Lang", kVendorGuidA, Text("yy"), inl);
  VariableOptions wide;
  wide.name_form = NameForm::kWide;
  size_t w = other.AddVariable(u"Lang", kVendorGuidA, Text("z"), wide);
  size_t c = other.AddVariable(u"Lan", kVendorGuidA, Text("z"));
  VAR_STORE_INFO* s1 = StoreOver(nv, STORE_NON_VOLATILE);
  VAR_STORE_INFO* s2 = StoreOver(other, STORE_NON_VOLATILE | STORE_DEFAULTS | STORE_HIDE_REPEATS);
  // This store is built from the same image as s1 and differs in its flags, so the last check can
  // fail for no reason other than volatility.
  VAR_STORE_INFO* vol = AddStore(nv, 0);
  // One record names its GUID by index and the other holds it inline, and their data differ as
  // well. Neither matters for identity, whereas the form in which the name is stored does, as the
  // next check shows.
  EXPECT_TRUE(IsSameVariable(At(s1, a), s1, At(s2, b), s2));
  EXPECT_FALSE(IsSameVariable(At(s1, a), s1, At(s2, w), s2)) << "different stored name forms";
  EXPECT_FALSE(IsSameVariable(At(s1, a), s1, At(s2, c), s2)) << "prefix only";
  EXPECT_FALSE(IsSameVariable(At(s1, a), s1, vol->Image + a, vol)) << "volatile and non-volatile";
}

}  // namespace
}  // namespace nvram_test
