// The certificate reader's pool across a boot: made at library start-up in runtime memory and
// usable at its virtual address after the address change.
#include <gtest/gtest.h>

#include "driver/driver_state.h"
#include "secureboot/x509_pool.h"
#include "support/boot_fixture.h"

namespace nvram_test {
namespace {

TEST(X509PoolBootTest, CreatedAtStartUpAndConvertedAtTheAddressChange) {
  Boot boot;
  ASSERT_EQ(boot.Load(), EFI_SUCCESS);
  ASSERT_NE(gDriverState.X509Reader.Pool, nullptr);
  X509_POOL* physical = gDriverState.X509Reader.Pool;
  EXPECT_NE(VirtualOf(physical), nullptr);  // runtime memory
  EXPECT_EQ(gDriverState.X509Reader.Pool->DataSize, X509_POOL_SIZE - sizeof(X509_POOL));
  ASSERT_NE(X509PoolAllocate(300), nullptr);
  X509PoolEmpty();

  ASSERT_EQ(boot.platform().LoaderExitBootServices(), EFI_SUCCESS);
  ASSERT_EQ(boot.platform().LoaderSetVirtualAddressMap(), EFI_SUCCESS);
  EXPECT_EQ(gDriverState.X509Reader.Pool, VirtualOf(physical));
  EXPECT_FALSE(IsOldRuntimeAddress(gDriverState.X509Reader.Pool->DataStart));
  EXPECT_FALSE(IsOldRuntimeAddress(gDriverState.X509Reader.Pool->TopSlot));
  auto* p = static_cast<uint8_t*>(X509PoolAllocate(300));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p, gDriverState.X509Reader.Pool->DataStart);
  p[299] = 1;  // the memory is reachable where the pool now says it is
  X509PoolEmpty();
}

}  // namespace
}  // namespace nvram_test
