/*
 * Checks a flash access protocol that maps a simulated NOR device at a base address and lets erase
 * and write through only while writes are enabled. Calls go through the function table that
 * Protocol() returns, and their effect is then read from the device's bytes and counters or from
 * the access object's own call counts. Writes start disabled, so a test that changes flash through
 * the protocol has to call EnableWrites first.
 */
#include "sim/flash_access.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/platform_services.h"
#include "sim/sim_platform.h"

namespace {

constexpr size_t kPage = NorFlash::kPageSize;
constexpr UINT64 kBase = FlashAccess::kDefaultBase;

using Bytes = std::vector<uint8_t>;

// The members must stay in this order: access is built over device, and flash is a reference
// obtained from access.
class FlashAccessTest : public testing::Test {
 protected:
  FlashAccessTest() {
    // Erased bytes read 0xFF, so starting from zeros makes an erase visible.
    for (auto &b : device.MutableBytes()) b = 0x00;
  }

  NorFlash device{4 * kPage};
  FlashAccess access{device};
  FLASH_ACCESS_PROTOCOL &flash = *access.Protocol();
};

TEST_F(FlashAccessTest, ReadsAtTheMappedAddress) {
  device.MutableBytes()[0x1234] = 0xAB;
  device.MutableBytes()[0x1235] = 0xCD;
  Bytes buffer(2);
  EXPECT_EQ(flash.Read(kBase + 0x1234, 2, buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(buffer, (Bytes{0xAB, 0xCD}));
  EXPECT_EQ(access.AddressOf(0x1234), kBase + 0x1234);
}

TEST_F(FlashAccessTest, RangesOffTheDeviceAreInvalid) {
  struct Case {
    const char *name;
    UINT64 address, size;
  };
  // The device spans kBase up to, but not including, kBase + 4 * kPage. In the last case kBase + 1
  // plus 2^64 - 1 wraps round to kBase, so a check of the end address alone would let it pass.
  const Case cases[] = {
      {"below the base", kBase - 1, 1},
      {"past the end", kBase + 4 * kPage, 1},
      {"across the end", kBase + 4 * kPage - 1, 2},
      {"wrapping size", kBase + 1, ~UINT64{0}},
  };
  // With writes disabled, Erase and Write could answer with the refusal status and hide the range
  // check.
  EXPECT_EQ(flash.EnableWrites(), EFI_SUCCESS);
  Bytes buffer(8, 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flash.Read(c.address, c.size, buffer.data()), EFI_INVALID_PARAMETER);
    EXPECT_EQ(flash.Erase(c.address, c.size), EFI_INVALID_PARAMETER);
    EXPECT_EQ(flash.Write(c.address, c.size, buffer.data()), EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(device.Totals().readOps + device.Totals().eraseOps + device.Totals().programOps, 0u);
}

TEST_F(FlashAccessTest, EraseAndWriteNeedWritesEnabled) {
  Bytes data(4, 0x00);
  EXPECT_EQ(flash.Erase(kBase, kPage), FlashAccess::kRefusedStatus);
  EXPECT_EQ(flash.Write(kBase, 4, data.data()), FlashAccess::kRefusedStatus);
  EXPECT_EQ(access.RefusedCalls(), 2u);
  EXPECT_EQ(device.Bytes()[0], 0x00) << "a refused erase leaves flash as it was";

  EXPECT_EQ(flash.EnableWrites(), EFI_SUCCESS);
  EXPECT_TRUE(access.WritesEnabled());
  // The page holds zeros and programming can only clear bits, so without this erase the write
  // below could not store its data.
  EXPECT_EQ(flash.Erase(kBase, kPage), EFI_SUCCESS);
  data = {0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(flash.Write(kBase + 8, 4, data.data()), EFI_SUCCESS);
  EXPECT_EQ(device.Bytes()[0], 0xFF);
  EXPECT_EQ(device.Bytes()[11], 0x78);

  EXPECT_EQ(flash.DisableWrites(), EFI_SUCCESS);
  EXPECT_FALSE(access.WritesEnabled());
  EXPECT_EQ(flash.Write(kBase + 8, 4, data.data()), FlashAccess::kRefusedStatus);
  EXPECT_EQ(access.RefusedCalls(), 3u);
  EXPECT_EQ(access.EnableCalls(), 1u);
  EXPECT_EQ(access.DisableCalls(), 1u);
}

// Erase takes out every page that the range touches; the rest of the device stays.
TEST_F(FlashAccessTest, EraseCoversEveryTouchedPage) {
  struct Case {
    uint64_t offset, size;
    uint64_t erasedFrom, erasedTo;
  };
  // The expected bounds are the range widened to 0x1000-byte pages, with an exclusive end. Two
  // bytes at 0x0FFF touch pages 0 and 1, so both go; 0x1001 bytes at 0x1000 reach one byte into
  // page 2. A size of zero succeeds and erases nothing.
  const Case cases[] = {
      {0x1010, 0x20, 0x1000, 0x2000},  {0x1000, 0x1000, 0x1000, 0x2000}, {0x0FFF, 2, 0x0000, 0x2000},
      {0x1000, 0x1001, 0x1000, 0x3000}, {0x2000, 0, 0x2000, 0x2000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.offset << "+" << c.size);
    for (auto &b : device.MutableBytes()) b = 0x00;
    device.ResetCounters();
    EXPECT_EQ(flash.EnableWrites(), EFI_SUCCESS);
    EXPECT_EQ(flash.Erase(kBase + c.offset, c.size), EFI_SUCCESS);
    EXPECT_EQ(flash.DisableWrites(), EFI_SUCCESS);
    for (uint64_t i = 0; i < device.Size(); ++i) {
      const bool erased = i >= c.erasedFrom && i < c.erasedTo;
      ASSERT_EQ(device.Bytes()[i], erased ? 0xFF : 0x00) << "offset " << i;
    }
    EXPECT_EQ(device.Totals().pagesErased, (c.erasedTo - c.erasedFrom) / kPage);
  }
}

TEST_F(FlashAccessTest, EnableWritesCanBeMadeToFail) {
  access.FailEnableWrites(2, 2);
  const EFI_STATUS expected[] = {EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, EFI_SUCCESS};
  for (EFI_STATUS status : expected) {
    // Switching writes off before each attempt makes WritesEnabled show the result of that
    // attempt, not a state left by an earlier success.
    EXPECT_EQ(flash.DisableWrites(), EFI_SUCCESS);
    EXPECT_EQ(flash.EnableWrites(), status);
    EXPECT_EQ(access.WritesEnabled(), status == EFI_SUCCESS);
  }
  EXPECT_EQ(access.EnableCalls(), 4u);
}

TEST_F(FlashAccessTest, DeviceFailuresReachTheCaller) {
  EXPECT_EQ(flash.EnableWrites(), EFI_SUCCESS);
  device.FailNth(NorFlash::Op::Program, 1);
  Bytes data(4, 0x00);
  EXPECT_EQ(flash.Write(kBase, 4, data.data()), EFI_DEVICE_ERROR);
  // The erase has to come before the read: reads do not use up the operation count, so it is the
  // erase that triggers the cut, and the read then finds the device dead.
  device.CutPowerAfterOps(0);
  EXPECT_EQ(flash.Erase(kBase, 1), EFI_DEVICE_ERROR);
  EXPECT_EQ(flash.Read(kBase, 4, data.data()), EFI_DEVICE_ERROR);
}

TEST_F(FlashAccessTest, IsLocatedThroughTheBootServices) {
  SimPlatform platform;
  access.Install(platform);
  VOID *found = nullptr;
  EFI_GUID guid = FlashAccess::kProtocolGuid;
  ASSERT_EQ(gBS->LocateProtocol(&guid, nullptr, &found), EFI_SUCCESS);
  ASSERT_EQ(found, access.Protocol());

  auto *located = static_cast<FLASH_ACCESS_PROTOCOL *>(found);
  EXPECT_EQ(located->Reserved, nullptr);
  EXPECT_EQ(located->EnableWrites(), EFI_SUCCESS);
  Bytes data{0x5A};
  EXPECT_EQ(located->Erase(kBase + kPage, 1), EFI_SUCCESS);
  EXPECT_EQ(located->Write(kBase + kPage, 1, data.data()), EFI_SUCCESS);
  EXPECT_EQ(device.Bytes()[kPage], 0x5A);
}

TEST(FlashAccessMappingTest, AnotherBaseMovesTheDevice) {
  NorFlash device(kPage);
  FlashAccess access(device, 0x1000);
  // The protocol functions are called without an instance argument, and a second FlashAccess is
  // refused while the first is alive.
  EXPECT_THROW(FlashAccess{device}, std::logic_error);
  uint8_t byte;
  EXPECT_EQ(access.Protocol()->Read(0x1000 + kPage - 1, 1, &byte), EFI_SUCCESS);
  EXPECT_EQ(access.Protocol()->Read(kBase, 1, &byte), EFI_INVALID_PARAMETER);
}

}  // namespace
