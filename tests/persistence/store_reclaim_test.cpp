// Compaction, the boot-option callback, and the rebuild from defaults, over memory stores.
#include "persistence/store_reclaim.h"

#include <gtest/gtest.h>

#include "persistence/defaults_rebuild.h"
#include "persistence/keep_checks.h"
#include "persistence/scratch_pool.h"
#include "platform/well_known_guids.h"
#include "store/variable_record.h"
#include "support/write_fixture.h"

namespace nvram_test {
namespace {

constexpr UINT32 kNvBsRt = 0x07;

class ReclaimTest : public WriteTest {
 protected:
  std::vector<size_t> RecordOffsets(VAR_STORE_INFO* s) {
    std::vector<size_t> out;
    // The walk ends at a null from NextRecord or at the free pointer, whichever comes first, and
    // lists every record it passes, data-only ones included.
    for (UINT8* r = s->FirstRecord; r != nullptr && r < s->FreePointer; r = NextRecord(r, s)) {
      out.push_back(static_cast<size_t>(r - s->Image));
    }
    return out;
  }
};

// Four linked records of one variable must come out as a single full record with the newest value
// and no link, while the deleted variable disappears.
TEST_F(ReclaimTest, CompactionKeepsOneFullRecordPerLiveVariable) {
  StoreBuilder nv(8192);
  size_t a = nv.AddVariable(u"Updated", kVendorGuidA, Text("v1"));
  nv.AddDataOnly(a, Text("v2"));
  nv.AddDataOnly(a, Text("v3"));
  nv.AddDataOnly(a, Text("v4"));
  VariableOptions del;
  del.deleted = true;
  nv.AddVariable(u"Deleted", kVendorGuidB, Text("gone"), del);
  VariableOptions inl;
  inl.inline_guid = true;
  nv.AddVariable(u"Inline", kVendorGuidC, Text("i"), inl);
  Install(nv);
  VAR_STORE_INFO copy;
  // Without a filter every live variable is copied. The copy's image comes from the scratch pool,
  // and the caller has to release it.
  ASSERT_EQ(CompactStore(Nv(), nullptr, nullptr, &copy, nullptr), EFI_SUCCESS);
  std::vector<size_t> records = RecordOffsets(&copy);
  ASSERT_EQ(records.size(), 2u);
  UINT8* first = copy.Image + records[0];
  EXPECT_FALSE(RecordFlags(first) & RECORD_DATA_ONLY);
  EXPECT_EQ(RecordNext(first), RECORD_NO_NEXT);
  UINT8 value[8];
  UINT64 size = sizeof(value);
  ASSERT_EQ(ReadVariableInStore(u"Updated", &kVendorGuidA, nullptr, &size, value, &copy, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ByteVec(value, value + size), Text("v4"));
  EXPECT_TRUE(RecordFlags(copy.Image + records[1]) & RECORD_INLINE_GUID) << "the inline GUID stays inline";
  // Only the first GUID needs a slot: the second went away with the deleted variable, and the
  // third is stored inline.
  EXPECT_EQ(copy.GuidCount, 1);
  ReleaseScratch(copy.Image);
  EXPECT_EQ(ScratchSlotsInUse(), 0u);
}

TEST_F(ReclaimTest, PurgeKeepsListedVariablesDefaultsAndBootOptions) {
  StoreBuilder nv(16384);
  nv.AddVariable(u"StdDefaults", kDefaultsVariableGuid, DefaultsImage({{u"HasDefault", Text("d")}}));
  // The entries are 16-bit little-endian numbers, so 01 00 0A 00 names Boot0001 and Boot000A.
  nv.AddVariable(u"BootOrder", EFI_GLOBAL_VARIABLE, Bytes("01000A00"));
  nv.AddVariable(u"Boot0001", EFI_GLOBAL_VARIABLE, Text("one"));
  nv.AddVariable(u"Boot000A", EFI_GLOBAL_VARIABLE, Text("ten"));
  nv.AddVariable(u"PK", EFI_GLOBAL_VARIABLE, Text("pk"));
  nv.AddVariable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, Text("db"));
  nv.AddVariable(u"HasDefault", kVendorGuidA, Text("mine"));
  nv.AddVariable(u"Unlisted", kVendorGuidB, Text("x"));
  Install(nv);
  VAR_STORE_INFO copy;
  ASSERT_EQ(CompactStore(Nv(), KeepListFilter, PURGE_KEEP_CHECKS, &copy, PURGE_CALLBACKS), EFI_SUCCESS);
  // A query with size 0 answers "buffer too small" when the variable exists and has data. An empty
  // value would not give that answer, so every variable in this test has one.
  auto in_copy = [&](const char16_t* name, const EFI_GUID& guid) {
    UINT64 size = 0;
    return ReadVariableInStore(name, &guid, nullptr, &size, nullptr, &copy, nullptr) == EFI_BUFFER_TOO_SMALL;
  };
  EXPECT_TRUE(in_copy(u"StdDefaults", kDefaultsVariableGuid));
  EXPECT_TRUE(in_copy(u"BootOrder", EFI_GLOBAL_VARIABLE));
  EXPECT_TRUE(in_copy(u"Boot0001", EFI_GLOBAL_VARIABLE));
  EXPECT_TRUE(in_copy(u"Boot000A", EFI_GLOBAL_VARIABLE));
  EXPECT_TRUE(in_copy(u"PK", EFI_GLOBAL_VARIABLE));
  EXPECT_TRUE(in_copy(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID));
  EXPECT_TRUE(in_copy(u"HasDefault", kVendorGuidA));
  // It is the one variable that has no default, is not on the keep list and is not named by
  // BootOrder.
  EXPECT_FALSE(in_copy(u"Unlisted", kVendorGuidB));
  ReleaseScratch(copy.Image);
}

// The boot-option callback alone, over a filter that keeps nothing.
bool KeepNothing(const VOID*, const CHAR16*, const EFI_GUID*) { return false; }

// The expected names are in the order in which the copy is enumerated.
struct BootCase {
  const char* what;
  ByteVec order;
  std::vector<std::u16string> copied;
};

// The first order lists 0x000A and 0xFFFF: the option with upper-case digits is copied, the
// lower-case twin is not, and the absent BootFFFF is passed over without an error. An order that
// is too large is not even copied itself, and one byte holds no complete entry, so only BootOrder
// follows.
TEST_F(ReclaimTest, BootOptionsFollowBootOrder) {
  const BootCase cases[] = {
      {"two options, upper-case digits", Bytes("0A00 FFFF"), {u"BootOrder", u"Boot000A"}},
      {"a BootOrder of 102 bytes is too large", ByteVec(102, 0), {}},
      {"a single byte copies BootOrder alone", Bytes("0A"), {u"BootOrder"}},
  };
  for (const BootCase& c : cases) {
    SCOPED_TRACE(c.what);
    // gtest runs SetUp once per test, not per case, so the loop resets the driver state and
    // repeats the set-up to give each case a new store.
    ResetDriverState();
    SetUp();
    StoreBuilder nv(8192);
    nv.AddVariable(u"BootOrder", EFI_GLOBAL_VARIABLE, c.order);
    nv.AddVariable(u"Boot000A", EFI_GLOBAL_VARIABLE, Text("ten"));
    nv.AddVariable(u"Boot000a", EFI_GLOBAL_VARIABLE, Text("lower"));
    nv.AddVariable(u"Boot0001", EFI_GLOBAL_VARIABLE, Text("unlisted"));
    Install(nv);
    VAR_STORE_INFO copy;
    ASSERT_EQ(CompactStore(Nv(), KeepNothing, nullptr, &copy, RECLAIM_CALLBACKS), EFI_SUCCESS);
    std::vector<std::u16string> names;
    // An empty name starts the enumeration; each call then continues from the name and GUID left
    // by the one before.
    CHAR16 name[64] = {};
    EFI_GUID guid{};
    for (;;) {
      // The call takes the buffer size and returns the name's size in the same variable, so it
      // must be set again each time.
      UINT64 size = sizeof(name);
      if (NextVariableInStore(&size, name, &guid, &copy) != EFI_SUCCESS) break;
      names.emplace_back(name);
    }
    EXPECT_EQ(names, c.copied);
    ReleaseScratch(copy.Image);
  }
}

class RebuildTest : public ReclaimTest {
 protected:
  // Lang has three different values, "eng" and "mfg" in the two defaults and "fra" in the store,
  // so the value read after a rebuild shows where it came from. The base set-up has to run before
  // the store is installed.
  void SetUp() override {
    ReclaimTest::SetUp();
    StoreBuilder nv(16384);
    nv.AddVariable(u"StdDefaults", kDefaultsVariableGuid, DefaultsImage({{u"Lang", Text("eng")}}));
    nv.AddVariable(u"MfgDefaults", kDefaultsVariableGuid, DefaultsImage({{u"Lang", Text("mfg")}}));
    nv.AddVariable(u"Lang", kVendorGuidA, Text("fra"));
    nv.AddVariable(u"NoDefault", kVendorGuidA, Text("mine"));
    nv.AddVariable(u"PK", EFI_GLOBAL_VARIABLE, Text("pk"));
    nv.AddVariable(u"BootOrder", EFI_GLOBAL_VARIABLE, Bytes("0100"));
    nv.AddVariable(u"Boot0001", EFI_GLOBAL_VARIABLE, Text("opt"));
    Install(nv);
  }
};

// Expected survival of NoDefault, PK and Boot0001, in this order.
struct RebuildCase {
  UINT32 flags;
  bool no_default, preserved, boot;
};

// Value 1 keeps every variable that has no default; value 2 keeps PK and the boot options but
// drops NoDefault. Lang returns to its default with any flags, and both defaults variables always
// stay.
TEST_F(RebuildTest, FlagsDecideWhatSurvives) {
  const RebuildCase cases[] = {
      {0, false, false, false},
      {1, true, true, true},  // PK, BootOrder and Boot0001 have no default either
      {2, false, true, true},
      {3, true, true, true},
  };
  for (const RebuildCase& c : cases) {
    SCOPED_TRACE(c.flags);
    // The previous case has rewritten the store, so the full set of variables is installed again.
    ResetDriverState();
    SetUp();
    ASSERT_EQ(RebuildWithDefaults(Nv(), false, c.flags), EFI_SUCCESS);
    EXPECT_EQ(Get(u"Lang", kVendorGuidA), Text("eng")) << "back to its default";
    EXPECT_TRUE(Exists(u"StdDefaults", kDefaultsVariableGuid));
    EXPECT_TRUE(Exists(u"MfgDefaults", kDefaultsVariableGuid));
    EXPECT_EQ(Exists(u"NoDefault", kVendorGuidA), c.no_default);
    EXPECT_EQ(Exists(u"PK", EFI_GLOBAL_VARIABLE), c.preserved);
    EXPECT_EQ(Exists(u"Boot0001", EFI_GLOBAL_VARIABLE), c.boot);
    EXPECT_EQ(ScratchSlotsInUse(), 0u);
  }
}

TEST_F(RebuildTest, NothingDroppedMeansNoCommit) {
  // Empty data deletes Lang, the only stored variable with a default and so the only one that a
  // rebuild with flag 1 would drop.
  ASSERT_EQ(Set(u"Lang", kVendorGuidA, kNvBsRt, {}), EFI_SUCCESS);
  VAR_STORE_INFO copy;
  // Compacting and committing first removes the deleted record, so the rebuild finds a store that
  // already looks like its own result.
  ASSERT_EQ(CompactStore(Nv(), nullptr, nullptr, &copy, nullptr), EFI_SUCCESS);
  ASSERT_EQ(CommitStore(Nv(), &copy, Nv()->Interface), EFI_SUCCESS);
  // Released only after the commit, which reads from this image.
  ReleaseScratch(copy.Image);
  std::vector<uint8_t> before = nv_image_;
  ASSERT_EQ(RebuildWithDefaults(Nv(), false, 1), EFI_SUCCESS);
  EXPECT_EQ(nv_image_, before);
}

}  // namespace
}  // namespace nvram_test
