/*
 * Checks the simulated platform through the globals a driver uses: constructing it fills gST, gBS,
 * gRT and gImageHandle, and destroying it sets them back to null. Because those globals are
 * shared, only one platform can exist at a time and each test makes its own in a local scope. The
 * tests then call the published tables and compare the answers with the platform's own view of
 * priority level, clock, configuration tables and protocols. Arguments that break the rules are
 * part of each area, since the driver depends on the status codes too.
 */
#include "sim/sim_platform.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/platform_services.h"

namespace {

constexpr EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr EFI_GUID kGuidB = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};

TEST(SimPlatformTest, PublishesItsTablesThroughTheDriverGlobals) {
  {
    SimPlatform platform;
    EXPECT_EQ(SimPlatform::Current(), &platform);
    // Fatal on failure, since the following checks dereference gST.
    ASSERT_EQ(gST, platform.SystemTable());
    EXPECT_EQ(gBS, gST->BootServices);
    EXPECT_EQ(gRT, gST->RuntimeServices);
    EXPECT_EQ(gImageHandle, platform.ImageHandle());
    EXPECT_NE(gImageHandle, nullptr);

    EXPECT_EQ(gST->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
    EXPECT_EQ(gBS->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
    EXPECT_EQ(gRT->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
    // Each header states the size of its own table, so the three must not be filled from one
    // shared value.
    EXPECT_EQ(gST->Hdr.HeaderSize, sizeof(EFI_SYSTEM_TABLE));
    EXPECT_EQ(gBS->Hdr.HeaderSize, sizeof(EFI_BOOT_SERVICES));
    EXPECT_EQ(gRT->Hdr.HeaderSize, sizeof(EFI_RUNTIME_SERVICES));
    EXPECT_EQ(gST->Hdr.Revision, 0x00020046u);
    EXPECT_NE(gST->FirmwareVendor, nullptr);

    platform.SetSystemTableRevision(0x00020028);
    // Read back through gST: the setter changes the table that is already published, so a driver
    // holding the pointer sees the new revision.
    EXPECT_EQ(gST->Hdr.Revision, 0x00020028u);

    // The constructor has to refuse before it touches the globals; otherwise the first platform
    // would be left with its tables unpublished.
    EXPECT_THROW(SimPlatform{}, std::logic_error);
    EXPECT_EQ(gST, platform.SystemTable()) << "a refused second platform leaves the first in place";
  }
  // The platform has left its scope, and its destructor has withdrawn everything it published.
  EXPECT_EQ(SimPlatform::Current(), nullptr);
  EXPECT_EQ(gST, nullptr);
  EXPECT_EQ(gBS, nullptr);
  EXPECT_EQ(gRT, nullptr);
  EXPECT_EQ(gImageHandle, nullptr);
}

TEST(SimPlatformTest, TracksTheTaskPriorityLevel) {
  SimPlatform platform;
  EXPECT_EQ(platform.CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
  // RaiseTPL returns the level before the call, which is what RestoreTPL needs later. Raising
  // twice gives TPL_APPLICATION and then TPL_CALLBACK, and the restores go in reverse.
  const EFI_TPL outer = gBS->RaiseTPL(TPL_CALLBACK);
  const EFI_TPL inner = gBS->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(outer, static_cast<EFI_TPL>(TPL_APPLICATION));
  EXPECT_EQ(inner, static_cast<EFI_TPL>(TPL_CALLBACK));
  EXPECT_EQ(platform.CurrentTpl(), static_cast<EFI_TPL>(TPL_NOTIFY));
  gBS->RestoreTPL(inner);
  gBS->RestoreTPL(outer);
  EXPECT_EQ(platform.CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
  EXPECT_EQ(platform.TplViolations(), 0u);

  struct Case {
    const char *name;
    EFI_TPL raiseTo;
    EFI_TPL restoreTo;
  };
  // Each pair starts from TPL_CALLBACK and holds exactly one wrong call. In the first two the
  // raise is wrong and the restore is allowed. In the third, raising to the level already current
  // is allowed and the restore, which would go up, is wrong.
  const Case misuses[] = {
      {"raise below the current level", TPL_APPLICATION, TPL_APPLICATION},
      {"raise above the highest level", TPL_HIGH_LEVEL + 1, TPL_CALLBACK},
      {"restore above the current level", TPL_CALLBACK, TPL_NOTIFY},
  };
  for (const Case &c : misuses) {
    SCOPED_TRACE(c.name);
    gBS->RaiseTPL(TPL_CALLBACK);
    // Read after the raise to TPL_CALLBACK, so that only the two calls of the case are measured.
    const uint64_t before = platform.TplViolations();
    gBS->RaiseTPL(c.raiseTo);
    gBS->RestoreTPL(c.restoreTo);
    EXPECT_EQ(platform.TplViolations(), before + 1);
    // Brings the level back down for the next case, whatever the misuse left behind.
    gBS->RestoreTPL(TPL_APPLICATION);
  }
}

TEST(SimPlatformTest, GetTimeReadsTheSimulatedClock) {
  SimPlatform platform;
  EFI_TIME time{};
  EFI_TIME_CAPABILITIES caps{};
  ASSERT_EQ(gRT->GetTime(&time, &caps), EFI_SUCCESS);
  // Compares the whole structure, so the pad fields, time zone and daylight fields have to match
  // as well as the date.
  EXPECT_EQ(std::memcmp(&time, &SimClock::kDefaultTime, sizeof time), 0);
  EXPECT_EQ(caps.Resolution, 1u);

  EFI_TIME later = SimClock::kDefaultTime;
  later.Year = 2031;
  later.Second = 59;
  platform.Clock().Set(later);
  // The capabilities are optional and may be null, while the time itself may not, as the refused
  // call below shows.
  ASSERT_EQ(gRT->GetTime(&time, nullptr), EFI_SUCCESS);
  EXPECT_EQ(time.Year, 2031);
  EXPECT_EQ(time.Second, 59);

  EXPECT_EQ(gRT->GetTime(nullptr, nullptr), EFI_INVALID_PARAMETER);
  platform.Clock().FailGetTime(EFI_DEVICE_ERROR);
  EFI_TIME untouched{};
  EXPECT_EQ(gRT->GetTime(&untouched, nullptr), EFI_DEVICE_ERROR);
  // A failing GetTime leaves the caller's structure as it was; the year is still the zero it
  // started with.
  EXPECT_EQ(untouched.Year, 0);
}

TEST(SimPlatformTest, ConfigurationTableEntriesAppearInTheSystemTable) {
  SimPlatform platform;
  EXPECT_EQ(gST->NumberOfTableEntries, 0u);
  int a = 0, b = 0, c = 0;
  platform.AddConfigurationTable(kGuidA, &a);
  platform.AddConfigurationTable(kGuidB, &b);
  // A GUID that is already listed keeps its place and gets the new pointer, so there are two
  // entries and not three.
  platform.AddConfigurationTable(kGuidA, &c);  // replaces A's table
  ASSERT_EQ(gST->NumberOfTableEntries, 2u);
  EXPECT_TRUE(GuidEqual(&gST->ConfigurationTable[0].VendorGuid, &kGuidA));
  EXPECT_EQ(gST->ConfigurationTable[0].VendorTable, &c);
  EXPECT_TRUE(GuidEqual(&gST->ConfigurationTable[1].VendorGuid, &kGuidB));
  EXPECT_EQ(gST->ConfigurationTable[1].VendorTable, &b);

  EXPECT_TRUE(platform.RemoveConfigurationTable(kGuidA));
  // The first call has removed the entry, so the second finds nothing and says so.
  EXPECT_FALSE(platform.RemoveConfigurationTable(kGuidA));
  ASSERT_EQ(gST->NumberOfTableEntries, 1u);
  // The remaining entry has moved up to index 0; the array has no gap after a removal.
  EXPECT_EQ(gST->ConfigurationTable[0].VendorTable, &b);
}

TEST(SimPlatformTest, LocateProtocolAnswersFromTheRegistry) {
  SimPlatform platform;
  int first = 0, second = 0;
  // The boot service takes pointers to non-const GUIDs, so the constants are copied first.
  EFI_GUID a = kGuidA, b = kGuidB;
  // Starts out non-null to show that a failed lookup sets the result to null.
  VOID *found = &first;
  EXPECT_EQ(gBS->LocateProtocol(&a, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);

  platform.InstallProtocol(kGuidA, &first);
  platform.InstallProtocol(kGuidA, &second);
  EXPECT_EQ(gBS->LocateProtocol(&a, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &first) << "the first installed interface wins";
  EXPECT_EQ(gBS->LocateProtocol(&a, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->LocateProtocol(nullptr, nullptr, &found), EFI_INVALID_PARAMETER);
  int registration = 0;
  // The protocol is installed, yet a registration key that was never handed out matches nothing.
  EXPECT_EQ(gBS->LocateProtocol(&a, &registration, &found), EFI_NOT_FOUND);
  EXPECT_EQ(gBS->LocateProtocol(&b, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(platform.Protocols().CountInstalled(kGuidA), 2u);
}

TEST(SimPlatformTest, InstallProtocolInterfaceFollowsTheHandleRules) {
  SimPlatform platform;
  EFI_GUID a = kGuidA, b = kGuidB;
  int iface = 0;

  EFI_HANDLE handle = nullptr;
  // The handle is both input and output: null on entry, the new handle on return. The null
  // interface is deliberate, since a protocol may serve as a mere marker.
  ASSERT_EQ(gBS->InstallProtocolInterface(&handle, &a, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  ASSERT_NE(handle, nullptr) << "a null handle asks for a new one";
  // The optional tells the two kinds of null apart: it holds a null pointer when the protocol is
  // present without an interface, and is empty when the protocol is absent.
  EXPECT_EQ(platform.Protocols().Find(handle, kGuidA), std::optional<VOID *>(nullptr))
      << "a null interface is installed, not absent";
  EXPECT_EQ(gBS->InstallProtocolInterface(&handle, &b, EFI_NATIVE_INTERFACE, &iface), EFI_SUCCESS);
  EXPECT_EQ(platform.Protocols().Find(handle, kGuidB), std::optional<VOID *>(&iface));

  // The call takes the address of a handle, so a copy is passed and then checked to be unchanged.
  EFI_HANDLE image = gImageHandle;
  EXPECT_EQ(gBS->InstallProtocolInterface(&image, &a, EFI_NATIVE_INTERFACE, &iface), EFI_SUCCESS);
  EXPECT_EQ(image, gImageHandle);

  int notAHandle = 0;
  EFI_HANDLE bogus = &notAHandle;
  struct Case {
    const char *name;
    // A pointer to the handle, as the service takes it, so that a row can also leave out the
    // argument itself.
    EFI_HANDLE *handle;
    EFI_GUID *protocol;
    EFI_INTERFACE_TYPE type;
  };
  const Case refused[] = {
      {"protocol already on the handle", &handle, &a, EFI_NATIVE_INTERFACE},
      {"unknown handle", &bogus, &a, EFI_NATIVE_INTERFACE},
      {"no handle argument", nullptr, &a, EFI_NATIVE_INTERFACE},
      {"no protocol", &handle, nullptr, EFI_NATIVE_INTERFACE},
      {"foreign interface type", &handle, &b, static_cast<EFI_INTERFACE_TYPE>(1)},
  };
  for (const Case &c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gBS->InstallProtocolInterface(c.handle, c.protocol, c.type, &iface), EFI_INVALID_PARAMETER);
  }
  // The refused calls have installed nothing: the first protocol is on the new handle and on the
  // image handle, the second only on the new handle.
  EXPECT_EQ(platform.Protocols().CountInstalled(kGuidA), 2u);
  EXPECT_EQ(platform.Protocols().CountInstalled(kGuidB), 1u);
}

}  // namespace
