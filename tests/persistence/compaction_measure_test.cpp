// The sizing pass of QueryVariableInfo measures exactly the copy that compaction makes, and the
// copy index that makes compaction linear answers as a scan of the store would, also when it
// runs out of slots.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "persistence/copy_index.h"
#include "persistence/store_copy.h"
#include "persistence/store_reclaim.h"
#include "store/name_hash.h"
#include "store/variable_record.h"
#include "support/store_table_fixture.h"

namespace nvram_test {
namespace {

struct ShapeCase {
  const char* name;
  // Fills an empty builder; the test then measures and compacts the same store.
  std::function<void(StoreBuilder&)> fill;
};

// GoogleTest finds this by argument-dependent lookup and prints the name; otherwise it would dump
// the raw bytes of the struct.
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

std::u16string Numbered(const char16_t* stem, int i) {
  std::u16string n(stem);
  // Decimal digits are ASCII, so widening each char is exact: stem G and 12 give G12.
  for (char c : std::to_string(i)) n += static_cast<char16_t>(c);
  return n;
}

const ShapeCase kShapes[] = {
    {"Empty", [](StoreBuilder&) {}},
    {"UpdatesDeletesInline",
     [](StoreBuilder& b) {
       // One variable with three values in a row, of which the last is current, so the sizes of
       // older values must not lead the two passes apart.
       size_t a = b.AddVariable(u"Updated", kVendorGuidA, Text("v1"));
       b.AddDataOnly(a, Text("value two"));
       b.AddDataOnly(a, Text("3"));
       VariableOptions del;
       del.deleted = true;
       b.AddVariable(u"Deleted", kVendorGuidB, Text("gone"), del);
       VariableOptions inl;
       inl.inline_guid = true;
       b.AddVariable(u"Inline", kVendorGuidC, Text("i"), inl);
       b.AddVariable(u"Second", kVendorGuidC, Text("slot"));
     }},
    {"WideNames",
     [](StoreBuilder& b) {
       b.AddVariable(u"Wide\u0100", kVendorGuidA, Text("w"));
       VariableOptions wide;
       wide.name_form = NameForm::kWide;
       // All characters below 0x100: the copy stores this name in 8-bit form, one byte each.
       b.AddVariable(u"NarrowableName", kVendorGuidA, Text("n"), wide);
       b.AddVariable(u"Caf\u00e9", kVendorGuidB, Text("e"));
     }},
    {"Authenticated",
     [](StoreBuilder& b) {
       VariableOptions auth;
       auth.auth = AuthFields{};
       auth.auth->count = 7;
       size_t a = b.AddVariable(u"db", kVendorGuidA, Bytes("0102030405"), auth);
       DataOptions next;
       next.auth_count = 9;
       b.AddDataOnly(a, Bytes("0607"), next);
       b.AddVariable(u"Plain", kVendorGuidA, Text("p"));
     }},
    {"MoreGuidsThanTheTableHolds",
     [](StoreBuilder& b) {
       // Each of the 262 variables brings its own GUID, which drives GuidCount and the handling of
       // a full GUID table in both passes.
       for (int i = 0; i < 262; ++i) b.AddVariable(Numbered(u"G", i), NumberedGuid(static_cast<uint32_t>(i)), Text("x"));
     }},
    {"UnnamableRecords",
     [](StoreBuilder& b) {
       b.AddVariable(u"", kVendorGuidA, Text("empty name"));
       VariableOptions open;
       open.terminate_name = false;
       b.AddVariable(u"NoEnd", kVendorGuidA, {}, open);
       b.AddVariable(u"Named", kVendorGuidA, Text("kept"));
     }},
    {"RepeatedHeadsOneEmpty",
     [](StoreBuilder& b) {
       // The same name and GUID twice as separate heads, once with an empty first value and once
       // with data in both. Measuring and copying must pick the same heads.
       b.AddVariable(u"Twice", kVendorGuidA, {});
       b.AddVariable(u"Twice", kVendorGuidA, Text("second"));
       b.AddVariable(u"Again", kVendorGuidB, Text("first"));
       b.AddVariable(u"Again", kVendorGuidB, Text("hidden"));
     }},
    {"ThousandsOfSmallVariables",
     [](StoreBuilder& b) {
       for (int i = 0; i < 3000; ++i) {
         size_t r = b.AddVariable(Numbered(u"V", i), i % 2 ? kVendorGuidA : kVendorGuidB, Text("ab"));
         // Every seventh record from 0 is deleted, 429 of 3000, which leaves 2571 live ones spread
         // over two GUIDs.
         if (i % 7 == 0) b.Delete(r);
       }
     }},
};

class CompactionMeasureTest : public StoreTableTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(CompactionMeasureTest, MeasuresTheCopyThatCompactionMakes) {
  StoreBuilder b(kScratchSlot, 96);
  GetParam().fill(b);
  VAR_STORE_INFO* store = AddStore(b, STORE_NON_VOLATILE);
  COMPACTION_SIZE size{};
  // Measuring comes first and works on the source store alone; the real copy is then made from the
  // same store and serves as the expected value.
  ASSERT_EQ(MeasureCompaction(store, &size), EFI_SUCCESS);
  VAR_STORE_INFO copy;
  ASSERT_EQ(CompactStore(store, nullptr, nullptr, &copy, nullptr), EFI_SUCCESS);
  // FreePointer is an address inside the copy, so the image start is subtracted to compare it with
  // the measured offset.
  EXPECT_EQ(size.FreeOffset, static_cast<UINT64>(copy.FreePointer - copy.Image));
  EXPECT_EQ(size.GuidCount, copy.GuidCount);
  // The copy's image belongs to the caller once CompactStore succeeds, so the test gives it back.
  ReleaseScratch(copy.Image);
}

// The shape name becomes part of the test name, where GoogleTest allows only letters, digits and
// underscores; a name with a space would be rejected.
INSTANTIATE_TEST_SUITE_P(Shapes, CompactionMeasureTest, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

class CopyIndexTest : public StoreTableTest {};

TEST_F(CopyIndexTest, AnswersAsTheScanAlsoWhenItRunsOutOfSlots) {
  StoreBuilder b(kScratchSlot, 0);
  for (int i = 0; i < 40; ++i) b.AddVariable(Numbered(u"Name", i), kVendorGuidA, Text("v"));
  // A second head for an indexed name: the index has to return the very record that the scan
  // returns, not just one with an equal name.
  b.AddVariable(u"Name3", kVendorGuidA, Text("repeat"));
  VAR_STORE_INFO* store = AddStore(b, STORE_NON_VOLATILE);
  // The store has 41 records, so one slot overflows while 100 hold them all. Overflow may cost
  // speed but must not change an answer.
  for (UINT64 max_records : {UINT64{1}, UINT64{100}}) {
    SCOPED_TRACE(max_records);
    COPY_INDEX index;
    ASSERT_EQ(OpenCopyIndex(&index, store, max_records), EFI_SUCCESS);
    IndexStoreRecords(&index);
    EXPECT_EQ(index.Overflowed, max_records == 1);
    // Numbers 40 to 44 were never added, so lookups that miss are compared too, also with an index
    // that is incomplete.
    for (int i = 0; i < 45; ++i) {
      std::u16string name = Numbered(u"Name", i);
      UINT8* expected = FindVariableInStore(name.c_str(), &kVendorGuidA, nullptr, store);
      // The caller supplies the hash, and it must come from the same name and GUID as the lookup.
      EXPECT_EQ(FindInCopyIndex(&index, name.c_str(), &kVendorGuidA, HashVariableName(name.c_str(), &kVendorGuidA),
                                nullptr),
                expected)
          << i;
    }
    CloseCopyIndex(&index);
  }
}

}  // namespace
}  // namespace nvram_test
