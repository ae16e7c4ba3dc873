// A test fixture that starts every test from a fresh driver state and installs store images
// into the driver's table of stores, with a scratch pool and a lookup-cache pool beside them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver/driver_state.h"
#include "persistence/scratch_pool.h"
#include "secureboot/x509_pool.h"
#include "store/name_cache.h"
#include "store/store_info.h"
#include "store/store_traversal.h"
#include "support/store_builder.h"

namespace nvram_test {

class StoreTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDriverState();
    scratch_.assign(3 * kScratchSlot, 0);
    gDriverState.StoreTable.ScratchBlock = scratch_.data();
    gDriverState.StoreTable.ScratchBlockSize = static_cast<UINT32>(scratch_.size());
    x509_pool_.assign(X509_POOL_SIZE, 0);
    InitX509Pool(x509_pool_.data(), x509_pool_.size());
  }
  void TearDown() override {
    EXPECT_EQ(ScratchSlotsInUse(), 0u) << "a scratch slot was not given back";
    ResetDriverState();
  }

  // Appends a store holding a copy of the builder's image; the cursors are set from its records
  // as set-up does. Defaults stores keep their free pointer at the image end, as they are never
  // appended to.
  VAR_STORE_INFO* AddStore(const StoreBuilder& builder, UINT8 flags) {
    return AddImage(builder.image(), builder.first_record_offset(), flags);
  }
  VAR_STORE_INFO* AddImage(const std::vector<uint8_t>& image, size_t first_record_offset, UINT8 flags) {
    images_.push_back(std::make_unique<std::vector<uint8_t>>(image));
    VAR_STORE_INFO* store = &gDriverState.StoreTable.Stores[gDriverState.StoreTable.Count++];
    *store = {};
    store->Image = images_.back()->data();
    store->ImageSize = images_.back()->size();
    store->FirstRecordOffset = static_cast<UINT32>(first_record_offset);
    store->StoreFlags = flags;
    InitStoreCursors(store);
    if ((flags & STORE_DEFAULTS) == 0) FindStoreEnd(store);
    if ((flags & (STORE_NON_VOLATILE | STORE_DEFAULTS)) == STORE_NON_VOLATILE &&
        gDriverState.StoreTable.NvStore == nullptr) {
      gDriverState.StoreTable.NvStore = store;
    }
    if (flags == 0 && gDriverState.StoreTable.VolatileStore == nullptr) gDriverState.StoreTable.VolatileStore = store;
    return store;
  }
  void EnableCache() { EnableNameCache(cache_pool_.data(), cache_pool_.size()); }

  static constexpr size_t kScratchSlot = 0x10000;
  std::vector<uint8_t> scratch_;
  std::vector<uint8_t> x509_pool_;  // the certificate reader's pool, as library start-up makes it
  std::vector<uint8_t> cache_pool_ = std::vector<uint8_t>(CACHE_POOL_SIZE);
  std::vector<std::unique_ptr<std::vector<uint8_t>>> images_;
};

// The certificate reader's pool in test memory for the life of the object, for tests without a
// store table.
class ScopedX509Pool {
 public:
  ScopedX509Pool() : block_(X509_POOL_SIZE, 0) { InitX509Pool(block_.data(), block_.size()); }
  ~ScopedX509Pool() { gDriverState.X509Reader = {}; }
  ScopedX509Pool(const ScopedX509Pool&) = delete;
  ScopedX509Pool& operator=(const ScopedX509Pool&) = delete;

 private:
  std::vector<uint8_t> block_;
};

// The offset of a record pointer within its store's image.
inline size_t OffsetIn(const VAR_STORE_INFO* store, const UINT8* record) {
  return static_cast<size_t>(record - store->Image);
}

}  // namespace nvram_test
