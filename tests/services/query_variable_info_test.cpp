// QueryVariableInfo: the figures of the store chosen by NON_VOLATILE, measured on a compacted copy.
#include "services/query_variable_info.h"

#include <gtest/gtest.h>

#include "driver/driver_state.h"
#include "persistence/scratch_pool.h"
#include "support/write_fixture.h"

namespace nvram_test {
namespace {

// Asks for the three storage figures and compares them with sums worked out from store and record
// sizes. Install puts a store in place, Set fills it, and Query calls QueryVariableInfoLocal,
// which borrows a scratch slot for its copy and has to give it back. In these tests the largest
// variable is the remaining space less 26 bytes, never below 0 and capped for a large store.
struct Figures {
  UINT64 max_storage = 0, remaining = 0, max_variable = 0;
};

class QueryTest : public WriteTest {
 protected:
  EFI_STATUS Query(UINT32 attributes, Figures* f) {
    return QueryVariableInfoLocal(attributes, &f->max_storage, &f->remaining, &f->max_variable);
  }
};

TEST_F(QueryTest, EmptyStoreWithAHeader) {
  Install(StoreBuilder(65536, 96));
  Figures f;
  ASSERT_EQ(Query(0x03, &f), EFI_SUCCESS);
  EXPECT_EQ(f.max_storage, 65536u);
  // 65536 - 96 - 16 = 65424, and 26 less gives the 65398 below.
  EXPECT_EQ(f.remaining, 65424u);
  EXPECT_EQ(f.max_variable, 65398u);
}

TEST_F(QueryTest, LargestVariableIsBoundedByTheDataLimit) {
  // The copy needs a slot as large as the store, so the block grows to three slots of 0x20000
  // bytes first.
  scratch_.assign(3 * 0x20000, 0);
  gDriverState.StoreTable.ScratchBlock = scratch_.data();
  gDriverState.StoreTable.ScratchBlockSize = static_cast<UINT32>(scratch_.size());
  Install(StoreBuilder(0x20000));
  Figures f;
  ASSERT_EQ(Query(0x07, &f), EFI_SUCCESS);
  // Far more than this is free; 65509 + 26 = 65535, the largest 16-bit number, sets the cap.
  EXPECT_EQ(f.max_variable, 65509u);
}

TEST_F(QueryTest, SupersededValuesCountAsFree) {
  Install(StoreBuilder(8192));
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Set(u"V", kVendorGuidA, 0x07, ByteVec(100, static_cast<uint8_t>(i))), EFI_SUCCESS);
  Figures f;
  ASSERT_EQ(Query(0x07, &f), EFI_SUCCESS);
  UINT64 one_record = 10 + 1 + 2 + 100;
  // Only the tenth value survives compaction: 8192 - 113 - 32 = 8047.
  EXPECT_EQ(f.remaining, 8192 - one_record - 16 * 2);
  EXPECT_EQ(ScratchSlotsInUse(), 0u);
}

TEST_F(QueryTest, AlmostFullStoreAllowsNoVariable) {
  Install(StoreBuilder(256));
  ASSERT_EQ(Set(u"V", kVendorGuidA, 0x07, ByteVec(180, 1)), EFI_SUCCESS);
  Figures f;
  ASSERT_EQ(Query(0x03, &f), EFI_SUCCESS);
  EXPECT_EQ(f.remaining, 256u - 193 - 32);
  // 256 - 193 - 32 = 31 bytes remain, and 31 - 26 = 5.
  EXPECT_EQ(f.max_variable, 5u);
  ASSERT_EQ(Set(u"W", kVendorGuidA, 0x07, ByteVec(8, 1)), EFI_SUCCESS);  // fills the store to its limit
  EXPECT_TRUE(Exists(u"V", kVendorGuidA));
  ASSERT_EQ(Query(0x03, &f), EFI_SUCCESS);
  // W took 10 + 1 + 2 + 8 = 21 of the 31 bytes. The 10 left are fewer than 26, and the unsigned
  // difference must stop at 0 instead of wrapping.
  EXPECT_EQ(f.max_variable, 0u);
}

TEST_F(QueryTest, AttributesChooseTheStoreOrAreRefused) {
  Install(StoreBuilder(16384));
  Figures nv, hw, vol;
  ASSERT_EQ(Query(0x03, &nv), EFI_SUCCESS);
  // 0x0B adds the hardware error bit to 0x03 and still means the non-volatile store.
  ASSERT_EQ(Query(0x0B, &hw), EFI_SUCCESS);
  EXPECT_EQ(hw.max_storage, nv.max_storage);
  EXPECT_EQ(hw.remaining, nv.remaining);
  ASSERT_EQ(Query(0x06, &vol), EFI_SUCCESS);
  EXPECT_EQ(vol.max_storage, 8192u);
  Figures untouched{1, 2, 3};
  // 0x04 is runtime access without boot-service access; the other two have neither.
  for (UINT32 bad : {0x04u, 0x80u, 0x100u}) {
    EXPECT_EQ(Query(bad, &untouched), EFI_INVALID_PARAMETER) << bad;
  }
  EXPECT_EQ(untouched.max_storage, 1u);
  UINT64 a, b;
  EXPECT_EQ(QueryVariableInfoLocal(0x03, &a, &b, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(QueryTest, NoFreeScratchSlotIsReported) {
  Install(StoreBuilder(4096));
  // Three slots are the whole pool, so none is left for the copy.
  VOID* taken[3] = {TakeScratch(1), TakeScratch(1), TakeScratch(1)};
  Figures f{1, 2, 3};
  EXPECT_EQ(Query(0x03, &f), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(f.remaining, 2u);
  for (VOID* t : taken) ReleaseScratch(t);
}

}  // namespace
}  // namespace nvram_test
