// A whole boot on the simulated platform: the image entry with a flash image, the services called
// through the runtime services table, ExitBootServices, the virtual address change (runtime
// memory really moves and its old addresses become inaccessible), runtime calls at the new
// addresses, and a next boot from the same flash that sees every non-volatile write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "driver/driver_state.h"
#include "driver/nvram_mailbox.h"
#include "persistence/store_setup.h"
#include "platform/driver_flags.h"
#include "platform/well_known_guids.h"
#include "sim/sim_platform.h"
#include "store/name_cache.h"
#include "store/store_info.h"
#include "support/boot_fixture.h"
#include "support/store_builder.h"

namespace nvram_test {
namespace {

bool Contains(const std::vector<std::u16string>& names, const std::u16string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(DriverBootTest, BootRuntimeAndTheNextBoot) {
  std::vector<uint8_t> flash;
  {
    // The inner scope ends this boot before the next one is built. Both use the global
    // gDriverState, so only the flash bytes copied out at the end may link them.
    Boot boot(std::vector<uint8_t>(0x20000, 0xFF));
    ASSERT_EQ(boot.Load(), EFI_SUCCESS);
    EXPECT_EQ(boot.codes().Count(EFI_PROGRESS_CODE, 0x03108000), 1u);
    std::vector<uint8_t> value;
    ASSERT_EQ(boot.Get(u"HwErrRecSupport", EFI_GLOBAL_VARIABLE, &value), EFI_SUCCESS);
    EXPECT_EQ(value, (std::vector<uint8_t>{1, 0}));
    ASSERT_EQ(boot.Get(u"NvramMailBox", NVRAM_MAILBOX_GUID, &value), EFI_SUCCESS);
    EXPECT_EQ(value.size(), 24u);

    // The attribute bits are non-volatile (1), boot service access (2) and runtime access (4). So
    // 0x07 survives and stays visible, 0x03 survives but is hidden after ExitBootServices, and
    // 0x06 is visible at runtime but never reaches flash.
    ASSERT_EQ(boot.Set(u"Persisted", kVendorGuidA, 0x07, {1, 2, 3}), EFI_SUCCESS);
    ASSERT_EQ(boot.Set(u"BootOnly", kVendorGuidA, 0x03, {4}), EFI_SUCCESS);
    ASSERT_EQ(boot.Set(u"VolatileRt", kVendorGuidA, 0x06, {5}), EFI_SUCCESS);
    UINT64 count = 0;
    EFI_GET_NEXT_MONOTONIC_COUNT next_count;
    std::memcpy(&next_count, &boot.platform().SystemTable()->BootServices->GetNextMonotonicCount, sizeof(next_count));
    ASSERT_EQ(next_count(&count), EFI_SUCCESS);
    // The upper 32 bits are the high count kept in MonotonicCounter and the lower 32 bits count
    // the calls within this boot, so the first call gives 1 in each half.
    EXPECT_EQ(count, 0x0000000100000001ull) << "first boot: the high count went from nothing to 1";

    // The address is taken before the transition because the driver rewrites its own pointer
    // during the address change. The old value is needed for both checks: that it no longer works,
    // and that the new pointer is its mapped counterpart.
    UINT8* old_image = gDriverState.StoreTable.NvStore->Image;
    ASSERT_EQ(boot.platform().LoaderExitBootServices(), EFI_SUCCESS);
    EXPECT_EQ(gDriverState.Flags.BootServicesEnded, 1);
    EXPECT_EQ(gDriverState.LookupCache.InUse, nullptr) << "the cache is off for good";
    // The variable is hidden, not deleted: it lacks the runtime access bit. The next boot finds it
    // again in the same flash.
    EXPECT_EQ(boot.Get(u"BootOnly", kVendorGuidA, nullptr), EFI_NOT_FOUND);

    ASSERT_EQ(boot.platform().LoaderSetVirtualAddressMap(), EFI_SUCCESS);
    EXPECT_TRUE(IsOldRuntimeAddress(old_image)) << "the old image address is gone";
    EXPECT_EQ(gDriverState.StoreTable.NvStore->Image, VirtualOf(old_image));

    // Runtime calls at the new addresses.
    ASSERT_EQ(boot.Get(u"Persisted", kVendorGuidA, &value), EFI_SUCCESS);
    EXPECT_EQ(value, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(boot.Get(u"BootOnly", kVendorGuidA, nullptr), EFI_NOT_FOUND);
    ASSERT_EQ(boot.Set(u"AtRuntime", kVendorGuidB, 0x07, {7, 7}), EFI_SUCCESS);
    ASSERT_EQ(boot.Set(u"Persisted", kVendorGuidA, 0x07, {9}), EFI_SUCCESS);
    EXPECT_EQ(boot.Set(u"VolatileRt", kVendorGuidA, 0, {}), EFI_INVALID_PARAMETER)
        << "volatile variables cannot be deleted at runtime";
    std::vector<std::u16string> names = boot.Names();
    EXPECT_TRUE(Contains(names, u"Persisted"));
    EXPECT_TRUE(Contains(names, u"AtRuntime"));
    EXPECT_TRUE(Contains(names, u"VolatileRt"));
    EXPECT_FALSE(Contains(names, u"BootOnly"));
    // The mailbox has boot service access only, so it drops out of the enumeration just as
    // BootOnly does.
    EXPECT_FALSE(Contains(names, u"NvramMailBox"));
    UINT64 max_storage = 0, remaining = 0, max_variable = 0;
    ASSERT_EQ(boot.Rt()->QueryVariableInfo(0x07, &max_storage, &remaining, &max_variable), EFI_SUCCESS);
    EXPECT_EQ(max_storage, 0x10000u);
    EXPECT_GT(remaining, 0u);
    EXPECT_EQ(boot.platform().Failures(), 0u);
    // The image is taken after the runtime writes, so the next boot must see AtRuntime and the
    // one-byte value that replaced {1, 2, 3}.
    flash = boot.device().Frozen();
  }
  Boot next(flash);
  ASSERT_EQ(next.Load(), EFI_SUCCESS);
  std::vector<uint8_t> value;
  ASSERT_EQ(next.Get(u"Persisted", kVendorGuidA, &value), EFI_SUCCESS);
  EXPECT_EQ(value, (std::vector<uint8_t>{9}));
  ASSERT_EQ(next.Get(u"AtRuntime", kVendorGuidB, &value), EFI_SUCCESS);
  EXPECT_EQ(value, (std::vector<uint8_t>{7, 7}));
  ASSERT_EQ(next.Get(u"BootOnly", kVendorGuidA, &value), EFI_SUCCESS);
  // Without the non-volatile bit the variable lived in memory only, so a new boot starts without
  // it.
  EXPECT_EQ(next.Get(u"VolatileRt", kVendorGuidA, nullptr), EFI_NOT_FOUND);
  ASSERT_EQ(next.Get(u"MonotonicCounter", DRIVER_VARIABLE_GUID, &value), EFI_SUCCESS);
  EXPECT_EQ(value, (std::vector<uint8_t>{2, 0, 0, 0})) << "the second boot advanced the high count";
}

}  // namespace
}  // namespace nvram_test
