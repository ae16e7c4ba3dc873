// The record writers: byte-exact layout against the independent image builder, the GUID table,
// the space rule, updates, and every write of a record failing in turn.
#include "persistence/record_writers.h"

#include <gtest/gtest.h>

#include <cstring>

#include "driver/driver_state.h"
#include "persistence/memory_store_interface.h"
#include "services/get_variable.h"
#include "store/variable_record.h"
#include "support/store_builder.h"
#include "support/store_table_fixture.h"

namespace nvram_test {
namespace {

// A memory store interface whose N-th WriteRange fails, leaving the range untouched (as a program
// that never reached the flash), or with only its first byte written.
struct FailingInterface {
  VAR_STORE_INTERFACE base;
  int fail_at = -1;  // 0-based index of the WriteRange call that fails; -1: none
  bool partial = false;
  bool fail_begin = false;
  int writes = 0;
  int begins = 0;
  int ends = 0;

  // The cast works only while base stays the first member, because the writers hand back the
  // address of base and nothing else.
  static FailingInterface* Of(VAR_STORE_INTERFACE* i) { return reinterpret_cast<FailingInterface*>(i); }
  static bool Begin(VAR_STORE_INTERFACE* i, UINT8*, UINT64) {
    Of(i)->begins++;
    return !Of(i)->fail_begin;
  }
  static bool End(VAR_STORE_INTERFACE* i, UINT8*, UINT64) {
    Of(i)->ends++;
    return true;
  }
  static bool Write(VAR_STORE_INTERFACE* i, UINT8* a, UINT64 n, const VOID* src) {
    FailingInterface* f = Of(i);
    // Failed calls count too, so after a failure at index 2 the counter stands at 3 and later
    // writes succeed again. With fail_at at -1 the comparison never matches, since the count
    // starts at 0.
    if (f->writes++ == f->fail_at) {
      // A torn write still reports failure; one byte has changed, so n must be at least 1.
      if (f->partial) std::memcpy(a, src, 1);
      return false;
    }
    std::memmove(a, src, n);
    return true;
  }
  FailingInterface() {
    // Starting from a copy of the memory interface keeps its other members working; only the three
    // calls the tests count or fail are replaced.
    base = MEMORY_STORE_INTERFACE;
    base.BeginWrite = Begin;
    base.EndWrite = End;
    base.WriteRange = Write;
  }
};

class WriterTest : public StoreTableTest {
 protected:
  // Every store made here points at the one failing_ of the fixture, so the counters and the
  // failure settings carry over from one store to the next within a test. Loops that make several
  // stores have to reset writes themselves.
  VAR_STORE_INFO* Empty(size_t size = 4096, UINT8 flags = STORE_NON_VOLATILE) {
    StoreBuilder b(size);
    VAR_STORE_INFO* s = AddStore(b, flags);
    s->Interface = &failing_.base;
    return s;
  }
  std::vector<uint8_t> ImageOf(const VAR_STORE_INFO* s) { return {s->Image, s->Image + s->ImageSize}; }
  EFI_STATUS Create(VAR_STORE_INFO* s, const char16_t* name, const EFI_GUID& guid, UINT32 attributes,
                    const ByteVec& data, const AUTH_VARIABLE_INFO* info = nullptr) {
    return AppendRecord(name, &guid, attributes, data.size(), data.data(), s, nullptr, info, nullptr, 0);
  }
  // The variable must exist already: its head record is looked up first and the data record is
  // appended for it. A missing head is reported with EXPECT because gtest's fatal assertions need
  // a function returning void.
  EFI_STATUS Update(VAR_STORE_INFO* s, const char16_t* name, const EFI_GUID& guid, UINT32 attributes,
                    const ByteVec& data, const AUTH_VARIABLE_INFO* info = nullptr) {
    UINT64 name_size = 0;
    UINT8* head = FindVariableInStore(name, &guid, &name_size, s);
    EXPECT_NE(head, nullptr);
    return AppendDataRecord(head, name_size, attributes, data.size(), data.data(), head, info, s, s->Interface);
  }
  // An empty result means either a failed read or an empty value. Callers that must tell these
  // apart pass status.
  ByteVec Read(VAR_STORE_INFO* s, const char16_t* name, const EFI_GUID& guid, EFI_STATUS* status = nullptr) {
    UINT8 data[512];
    UINT64 size = sizeof(data);
    EFI_STATUS st = ReadVariableInStore(name, &guid, nullptr, &size, data, s, nullptr);
    if (status) *status = st;
    return st == EFI_SUCCESS ? ByteVec(data, data + size) : ByteVec{};
  }

  FailingInterface failing_;
};

// The same record described twice: attributes go to the writer, expected goes to the independent
// builder.
struct LayoutCase {
  const char* what;
  std::u16string name;
  UINT32 attributes;
  VariableOptions expected;
};

TEST_F(WriterTest, FullRecordMatchesTheFormatByteForByte) {
  VariableOptions rt;
  rt.runtime = true;
  VariableOptions hw;
  hw.runtime = true;
  hw.hw_error = true;
  VariableOptions wide;
  wide.name_form = NameForm::kWide;
  const LayoutCase cases[] = {
      {"8-bit name, boot-time", u"Lang", 0x03, {}},
      {"runtime", u"Lang", 0x07, rt},
      {"Latin-1 character stays 8-bit", u"Caf\u00e9", 0x03, {}},
      {"U+0100 makes the name UTF-16", u"\u0100bc", 0x03, wide},
      {"hardware error record", u"HwErrRec0001", 0x0F, hw},
      {"empty name", u"", 0x03, {}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a store of its own, because the expected image holds exactly one record.
    VAR_STORE_INFO* s = Empty();
    ASSERT_EQ(Create(s, c.name.c_str(), kVendorGuidA, c.attributes, Text("value")), EFI_SUCCESS);
    StoreBuilder oracle(4096);
    size_t r = oracle.AddVariable(c.name, kVendorGuidA, Text("value"), c.expected);
    // The whole image is compared, so a stray byte in the erased middle or in the GUID table fails
    // as well as one in the record.
    EXPECT_EQ(ImageOf(s), oracle.image());
    EXPECT_EQ(s->FreePointer - s->Image, static_cast<ptrdiff_t>(oracle.free_offset()));
    EXPECT_EQ(s->LastRecordSize, oracle.record(r).size);
    EXPECT_EQ(s->GuidCount, 1);
    gDriverState.StoreTable.Count = 0;
  }
}

TEST_F(WriterTest, AuthenticatedRecordsCarryTheirExtension) {
  VAR_STORE_INFO* s = Empty();
  AUTH_VARIABLE_INFO info{};
  // Eight different bytes make a wrong byte order or a shortened field visible in the image.
  info.Count = 0x1122334455667788ull;
  for (int i = 0; i < 32; ++i) info.Digest[i] = static_cast<UINT8>(i);
  ASSERT_EQ(Create(s, u"db", kVendorGuidB, 0x27, Text("certs"), &info), EFI_SUCCESS);
  info.Count = 9;
  ASSERT_EQ(Update(s, u"db", kVendorGuidB, 0x27, Text("new certs"), &info), EFI_SUCCESS);

  StoreBuilder oracle(4096);
  VariableOptions auth;
  auth.runtime = true;
  auth.auth = AuthFields{0x20, 0x1122334455667788ull, {}};
  for (int i = 0; i < 32; ++i) auth.auth->digest[i] = static_cast<uint8_t>(i);
  size_t head = oracle.AddVariable(u"db", kVendorGuidB, Text("certs"), auth);
  DataOptions data;
  // The expected data record gets only a new count. The digest is given to the head record alone,
  // although the writer receives it again with the update.
  data.auth_count = 9;
  oracle.AddDataOnly(head, Text("new certs"), data);
  EXPECT_EQ(ImageOf(s), oracle.image());

  AUTH_VARIABLE_INFO read{};
  // Asked about the head record, the reader returns the count of the update, 9, not the one stored
  // at creation, while the digest still comes out as created.
  GetAuthInfo(s->Image + head, s, &read);
  EXPECT_EQ(read.Flags, 0x21);
  EXPECT_EQ(read.Count, 9u);
  EXPECT_EQ(read.Digest[31], 31);
}

TEST_F(WriterTest, GuidTableFillsToItsLastSlotThenGoesInline) {
  VAR_STORE_INFO* s = Empty(16384);
  // Empty names are enough here: the GUIDs differ, so these are 255 separate variables, and each
  // takes a new slot, 0 to 254.
  for (uint32_t i = 0; i < 255; ++i) ASSERT_EQ(Create(s, u"", NumberedGuid(i), 0x03, {}), EFI_SUCCESS);
  EXPECT_EQ(s->GuidCount, 255);
  ASSERT_EQ(Create(s, u"Last", NumberedGuid(255), 0x03, {}), EFI_SUCCESS);
  EXPECT_EQ(s->GuidCount, 256);
  // Records are appended back to back, so the newest one starts LastRecordSize bytes before the
  // free pointer.
  UINT8* last = s->FreePointer - s->LastRecordSize;
  // Byte 10, right after the 10-byte header, holds the slot index. One byte reaches 255, which is
  // why the table ends at 256 slots.
  EXPECT_EQ(last[10], 255);
  EXPECT_FALSE(RecordFlags(last) & RECORD_INLINE_GUID);
  ASSERT_EQ(Create(s, u"Beyond", NumberedGuid(300), 0x03, {}), EFI_SUCCESS);
  UINT8* beyond = s->FreePointer - s->LastRecordSize;
  EXPECT_TRUE(RecordFlags(beyond) & RECORD_INLINE_GUID);
  EXPECT_EQ(s->GuidCount, 256);
  // A known GUID keeps using its slot.
  ASSERT_EQ(Create(s, u"Again", NumberedGuid(7), 0x03, {}), EFI_SUCCESS);
  // NumberedGuid(7) was the eighth GUID stored, hence index 7. A full table stops new slots, not
  // the use of existing ones.
  EXPECT_EQ((s->FreePointer - s->LastRecordSize)[10], 7);
  // This comparison alone would also pass for a missing variable; the second read checks the
  // status to show that the record is found and its value is empty.
  EXPECT_EQ(Read(s, u"Beyond", NumberedGuid(300)), ByteVec{});
  EFI_STATUS st;
  Read(s, u"Beyond", NumberedGuid(300), &st);
  EXPECT_EQ(st, EFI_SUCCESS);
}

TEST_F(WriterTest, SpaceRuleKeepsOneSlotAndTenBytesFree) {
  // Image of 256 bytes, one GUID slot in use after the first record: the limit for the records is
  // 256 - 16 * 2 - 10 = 214.
  VAR_STORE_INFO* s = Empty(256);
  ASSERT_EQ(Create(s, u"A", kVendorGuidA, 0x03, ByteVec(100, 1)), EFI_SUCCESS);  // 113 bytes, new slot
  size_t used = s->FreePointer - s->Image;
  ASSERT_EQ(used, 113u);
  // 214 - 113 = 101 bytes left for a record of the same GUID: 13 bytes of header, GUID and name.
  EXPECT_EQ(Create(s, u"B", kVendorGuidA, 0x03, ByteVec(89, 2)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(s->FreePointer - s->Image, 113);
  // 13 + 88 = 101 bytes end exactly on the limit, 113 + 101 = 214, so the limit itself may be
  // reached. With 89 bytes the record would end at 215.
  EXPECT_EQ(Create(s, u"B", kVendorGuidA, 0x03, ByteVec(88, 2)), EFI_SUCCESS);
  EXPECT_EQ(s->FreePointer - s->Image, 214);
}

// A second GUID takes another 16-byte slot from the same free space. The limit drops to 256 - 16 *
// 3 - 10 = 198, which leaves 198 - 113 = 85 bytes: 13 of header, index and name, and 72 of data.
TEST_F(WriterTest, NewGuidNeedsRoomForItsSlot) {
  VAR_STORE_INFO* s = Empty(256);
  ASSERT_EQ(Create(s, u"A", kVendorGuidA, 0x03, ByteVec(100, 1)), EFI_SUCCESS);
  EXPECT_EQ(Create(s, u"B", kVendorGuidB, 0x03, ByteVec(88 - 16 + 1, 2)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Create(s, u"B", kVendorGuidB, 0x03, ByteVec(88 - 16, 2)), EFI_SUCCESS);
}

TEST_F(WriterTest, RecordBeyondTheSizeFieldIsRefused) {
  // The image is twice as large as the record, so a refusal can only come from the record size and
  // not from the space rule.
  VAR_STORE_INFO* s = Empty(0x20000);
  // Header 10, GUID index 1, name 2 and 65522 bytes of data make 65535, one above the largest
  // accepted record of 65534.
  ByteVec big(65534 - 10 - 1 - 2 + 1, 0x33);  // one byte too many for name "A"
  EXPECT_EQ(Create(s, u"A", kVendorGuidA, 0x03, big), EFI_RECORD_TOO_LARGE);
  big.pop_back();
  EXPECT_EQ(Create(s, u"A", kVendorGuidA, 0x03, big), EFI_SUCCESS);
  EXPECT_EQ(s->LastRecordSize, 65534);
}

TEST_F(WriterTest, UpdateAppendsAndLinks) {
  VAR_STORE_INFO* s = Empty();
  ASSERT_EQ(Create(s, u"Order", kVendorGuidA, 0x07, Bytes("010002000300")), EFI_SUCCESS);
  // The append bit is not part of the stored attributes, so it does not count as a mismatch with
  // 0x07. Readers then see the old six bytes followed by the four new ones.
  ASSERT_EQ(Update(s, u"Order", kVendorGuidA, 0x07 | EFI_VARIABLE_APPEND_WRITE, Bytes("04000500")), EFI_SUCCESS);
  EXPECT_EQ(Read(s, u"Order", kVendorGuidA), Bytes("01000200030004000500"));
  // Without the append bit the update replaces the whole value, including what the append added.
  ASSERT_EQ(Update(s, u"Order", kVendorGuidA, 0x07, Bytes("09")), EFI_SUCCESS);
  EXPECT_EQ(Read(s, u"Order", kVendorGuidA), Bytes("09"));
  EXPECT_TRUE(IsStoreClean(s));
}

TEST_F(WriterTest, SameValueAgainWritesNothing) {
  VAR_STORE_INFO* s = Empty();
  ASSERT_EQ(Create(s, u"Timeout", kVendorGuidA, 0x07, Le16(5)), EFI_SUCCESS);
  std::vector<uint8_t> before = ImageOf(s);
  // The creation has already counted its own writes, so the test compares against this number
  // instead of zero.
  int writes = failing_.writes;
  EXPECT_EQ(Update(s, u"Timeout", kVendorGuidA, 0x07, Le16(5)), EFI_SUCCESS);
  EXPECT_EQ(failing_.writes, writes);
  EXPECT_EQ(ImageOf(s), before);
}

struct MismatchCase {
  const char* what;
  UINT32 attributes;
};

// A variable created with 0x07 accepts updates with the same attributes only. The cases drop a bit
// (0x03, 0x06) or add bits (0x0F, 0x37), and each must be refused before the value changes.
TEST_F(WriterTest, UpdateMustKeepTheAttributes) {
  const MismatchCase cases[] = {
      {"runtime dropped", 0x03}, {"volatile", 0x06}, {"hardware error added", 0x0F}, {"authentication added", 0x37}};
  VAR_STORE_INFO* s = Empty();
  ASSERT_EQ(Create(s, u"V", kVendorGuidA, 0x07, Text("a")), EFI_SUCCESS);
  // Passed in every case, so that the authenticated one cannot be refused merely for lacking its
  // extension data.
  AUTH_VARIABLE_INFO info{};
  for (const MismatchCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Update(s, u"V", kVendorGuidA, c.attributes, Text("b"), &info), EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(Read(s, u"V", kVendorGuidA), Text("a"));
}

TEST_F(WriterTest, NoInterfaceIsUnsupported) {
  VAR_STORE_INFO* s = Empty();
  s->Interface = nullptr;
  EXPECT_EQ(Create(s, u"V", kVendorGuidA, 0x07, Text("a")), EFI_UNSUPPORTED);
}

// Every write of a create and of an update failing in turn: the variable reads its old value (or
// stays absent), no half record becomes visible, and the free pointer follows the repair rules.
TEST_F(WriterTest, EachFailedWriteLeavesTheOldValue) {
  for (bool partial : {false, true}) {
    // The loop has no bound of its own: it ends when fail lies past the last write and the create
    // succeeds. A create with a new GUID makes four writes, so indexes 0 to 3 fail and index 4
    // goes through.
    for (int fail = 0;; ++fail) {
      SCOPED_TRACE(testing::Message() << "create, write " << fail << (partial ? " partial" : ""));
      gDriverState.StoreTable.Count = 0;
      VAR_STORE_INFO* s = Empty();
      // The neighbour uses another GUID, so the record under test must still write a slot, and
      // that write gets its turn to fail.
      ASSERT_EQ(Create(s, u"Keep", kVendorGuidB, 0x07, Text("kept")), EFI_SUCCESS);
      // The neighbour's writes are forgotten here, which makes index 0 the first write of the
      // create under test.
      failing_.writes = 0;
      failing_.fail_at = fail;
      failing_.partial = partial;
      EFI_STATUS st = Create(s, u"New", kVendorGuidA, 0x07, Text("fresh"));
      failing_.fail_at = -1;
      if (st == EFI_SUCCESS) {
        EXPECT_EQ(Read(s, u"New", kVendorGuidA), Text("fresh"));
        break;
      }
      EXPECT_EQ(st, EFI_DEVICE_ERROR);
      EFI_STATUS read;
      Read(s, u"New", kVendorGuidA, &read);
      EXPECT_EQ(read, EFI_NOT_FOUND);
      EXPECT_EQ(Read(s, u"Keep", kVendorGuidB), Text("kept"));
      EXPECT_LE(s->FreePointer, s->Image + s->ImageSize);
    }
    // An update makes three writes, so this loop succeeds at index 3. The partial round also tears
    // the link itself, and the old value must still be the one read.
    for (int fail = 0;; ++fail) {
      SCOPED_TRACE(testing::Message() << "update, write " << fail << (partial ? " partial" : ""));
      gDriverState.StoreTable.Count = 0;
      VAR_STORE_INFO* s = Empty();
      ASSERT_EQ(Create(s, u"V", kVendorGuidA, 0x07, Text("old")), EFI_SUCCESS);
      failing_.writes = 0;
      failing_.fail_at = fail;
      failing_.partial = partial;
      EFI_STATUS st = Update(s, u"V", kVendorGuidA, 0x07, Text("new"));
      failing_.fail_at = -1;
      if (st == EFI_SUCCESS) {
        EXPECT_EQ(Read(s, u"V", kVendorGuidA), Text("new"));
        break;
      }
      EXPECT_EQ(st, EFI_DEVICE_ERROR);
      EXPECT_EQ(Read(s, u"V", kVendorGuidA), Text("old"));
    }
  }
}

TEST_F(WriterTest, FailedSignatureGivesUpTheSpace) {
  VAR_STORE_INFO* s = Empty();
  // Writes of "AB": header, slot, index with name and data, signature.
  failing_.fail_at = 3;
  ASSERT_EQ(Create(s, u"AB", kVendorGuidA, 0x07, Text("x")), EFI_DEVICE_ERROR);
  // Header, GUID index, the name "AB" with its terminator, and one data byte: 15 bytes were
  // programmed before the signature failed, so the free pointer moves past them.
  UINT64 r = 10 + 1 + 3 + 1;
  EXPECT_EQ(static_cast<UINT64>(s->FreePointer - s->Image), r);
  // Zero says that no valid record ends at the free pointer. The store still counts as clean, so
  // the next create can append behind the lost bytes.
  EXPECT_EQ(s->LastRecordSize, 0);
  EXPECT_EQ(s->GuidCount, 1);
  failing_.fail_at = -1;
  EXPECT_TRUE(IsStoreClean(s));
  ASSERT_EQ(Create(s, u"AB", kVendorGuidA, 0x07, Text("y")), EFI_SUCCESS);
  EXPECT_EQ(Read(s, u"AB", kVendorGuidA), Text("y"));
}

TEST_F(WriterTest, FailedLinkLeavesAnUnlinkedRecordAndAnUncleanStore) {
  VAR_STORE_INFO* s = Empty();
  ASSERT_EQ(Create(s, u"V", kVendorGuidA, 0x07, Text("old")), EFI_SUCCESS);
  UINT8* before = s->FreePointer;
  // Writes of an update: header with data, signature, link.
  failing_.writes = 0;
  failing_.fail_at = 2;
  ASSERT_EQ(Update(s, u"V", kVendorGuidA, 0x07, Text("new")), EFI_DEVICE_ERROR);
  // The pointer stays in front of the record that was just written, so the space behind it is no
  // longer erased and the store is unclean.
  EXPECT_EQ(s->FreePointer, before);
  // A data-only record has neither GUID nor name: 10 bytes of header and 3 of data.
  EXPECT_EQ(s->LastRecordSize, 13);
  EXPECT_FALSE(IsStoreClean(s));
  EXPECT_EQ(Read(s, u"V", kVendorGuidA), Text("old"));
}

TEST_F(WriterTest, FailedBeginWritesNothing) {
  VAR_STORE_INFO* s = Empty();
  failing_.fail_begin = true;
  EXPECT_EQ(Create(s, u"V", kVendorGuidA, 0x07, Text("a")), EFI_DEVICE_ERROR);
  EXPECT_EQ(failing_.writes, 0);
  // EndWrite is called even though BeginWrite failed, so an interface must accept the closing call
  // without a successful opening one.
  EXPECT_EQ(failing_.ends, 1);
  EXPECT_EQ(s->FreePointer, s->Image);
  EXPECT_TRUE(IsStoreClean(s));
}

// Each damage is undone before the next one, so every failed check has a single cause.
TEST_F(WriterTest, CleanStoreNeedsErasedSpaceAndAValidLastRecord) {
  VAR_STORE_INFO* s = Empty();
  ASSERT_EQ(Create(s, u"V", kVendorGuidA, 0x07, Text("a")), EFI_SUCCESS);
  EXPECT_TRUE(IsStoreClean(s));
  s->FreePointer[2] = 0x00;  // something programmed past the free pointer
  EXPECT_FALSE(IsStoreClean(s));
  s->FreePointer[2] = 0xFF;
  (s->GuidSlot0 - 16)[0] = 0x12;  // the next free GUID slot is not erased
  EXPECT_FALSE(IsStoreClean(s));
  (s->GuidSlot0 - 16)[0] = 0xFF;
  // The real size is 14 (10 + 1 + 2 + 1); stepping back 5 bytes lands inside the record instead of
  // at its start.
  s->LastRecordSize = 5;  // the last record is not where the size says
  EXPECT_FALSE(IsStoreClean(s));
}

TEST_F(WriterTest, RepairSkipsErasedBytesUpToWhatWasReached) {
  VAR_STORE_INFO* s = Empty();
  UINT8* free = s->FreePointer;
  RepairFreePointer(s, free, 20, free);
  EXPECT_EQ(s->FreePointer, free);
  RepairFreePointer(s, free + 8, 20, free);  // nothing programmed before Reached
  EXPECT_EQ(s->FreePointer, free);
  free[5] = 0x7F;  // a torn byte inside what was reached
  RepairFreePointer(s, free + 8, 20, free);
  // Bytes 0 to 4 are still erased and are skipped, but the pointer stops on the torn byte, not
  // behind it. That leaves a programmed byte in the free space, which keeps the store unclean.
  EXPECT_EQ(s->FreePointer, free + 5);
  EXPECT_EQ(s->LastRecordSize, 20);
  EXPECT_FALSE(IsStoreClean(s));
}

}  // namespace
}  // namespace nvram_test
