// The setup side of Secure Boot: the SecureBootSetup record as it is read (missing, short, long),
// the system access check, the key override it yields, the guard on SecureBootSetup writes, the
// unsigned deletion, and the signature service's location and conversion.
#include "secureboot/secure_boot_setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "driver/driver_state.h"
#include "platform/driver_flags.h"
#include "platform/well_known_guids.h"
#include "secureboot/authenticated_deletion.h"
#include "secureboot/secure_boot_guids.h"
#include "secureboot/secure_boot_modes.h"
#include "secureboot/signature_service.h"
#include "support/boot_fixture.h"
#include "support/secure_boot_fixture.h"

namespace nvram_test {
namespace {

// Copies the seven bytes of the record held in the driver state, so the tests see what
// ReadSecureBootSetup left there and not what is in the variable store.
ByteVec Record() { return ByteVec(gDriverState.SecureBoot.Setup.Bytes, gDriverState.SecureBoot.Setup.Bytes + 7); }

TEST(SecureBootSetupRecord, MissingShortAndLongRecords) {
  Boot boot;
  ASSERT_EQ(boot.Load(), EFI_SUCCESS);
  SecureBootCaller caller(boot);
  EXPECT_EQ(ReadSecureBootSetup(), EFI_NOT_FOUND);
  EXPECT_EQ(Record(), (ByteVec{0, 1, 0, 0, 4, 4, 4})) << "the built-in values stand";
  // The driver refuses SecureBootSetup writes without this grant, so it has to precede the records
  // written below.
  ASSERT_EQ(caller.GrantAccess(), EFI_SUCCESS);

  ASSERT_EQ(caller.WriteSecureBootSetup({1, 0, 9}), EFI_SUCCESS);
  EXPECT_EQ(ReadSecureBootSetup(), EFI_SUCCESS);
  // Three bytes were stored, so positions 0 to 2 become 1, 0, 9 and positions 3 to 6 keep 0, 4, 4,
  // 4 from before.
  EXPECT_EQ(Record(), (ByteVec{1, 0, 9, 0, 4, 4, 4})) << "a short record replaces its own bytes";

  // A record of a later setup with more fields: its first seven bytes, and nothing past the record.
  ASSERT_EQ(caller.WriteSecureBootSetup({0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12}), EFI_SUCCESS);
  EXPECT_EQ(ReadSecureBootSetup(), EFI_SUCCESS);
  EXPECT_EQ(Record(), (ByteVec{0, 1, 2, 3, 5, 6, 7}));

  ASSERT_EQ(boot.platform().LoaderExitBootServices(), EFI_SUCCESS);
  // A marker that differs from the stored first byte, 0. If the read below still fetched the
  // variable, the marker would be overwritten. It reports success without doing so.
  gDriverState.SecureBoot.Setup.Bytes[0] = 0x55;
  EXPECT_EQ(ReadSecureBootSetup(), EFI_SUCCESS);
  EXPECT_EQ(gDriverState.SecureBoot.Setup.Bytes[0], 0x55) << "after ExitBootServices the last copy is kept";
}

TEST(SecureBootKeyOverride, AccessAndCustomKeyManagement) {
  struct Row {
    const char* name;
    std::optional<ByteVec> access;  // SystemAccess value, written with Attributes
    UINT32 attributes;
    std::optional<ByteVec> setup;   // SecureBootSetup, none: the built-in record
    // Two separate results: granted depends on SystemAccess alone, while override_active also
    // needs the custom key byte of the setup record.
    bool granted;
    bool override_active;
  };
  // A grant takes one byte of value 0 with boot-service access as the sole attribute. The override
  // further wants the second setup byte to be exactly 1, as in the built-in record: 0 and 2 both
  // leave it off.
  const Row rows[] = {
      {"no SystemAccess", std::nullopt, 0, std::nullopt, false, false},
      {"access 0, boot-service only", ByteVec{0}, 0x02, std::nullopt, true, true},
      {"access 0 with runtime access", ByteVec{0}, 0x06, std::nullopt, false, false},
      {"access 0, non-volatile", ByteVec{0}, 0x03, std::nullopt, false, false},
      {"access 1", ByteVec{1}, 0x02, std::nullopt, false, false},
      {"access of two bytes", ByteVec{0, 0}, 0x02, std::nullopt, false, false},
      {"access granted, custom keys off", ByteVec{0}, 0x02, ByteVec{0, 0, 0, 0, 4, 4, 4}, true, false},
      {"access granted, custom keys 2", ByteVec{0}, 0x02, ByteVec{0, 2, 0, 0, 4, 4, 4}, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Boot boot;
    ASSERT_EQ(boot.Load(), EFI_SUCCESS);
    SecureBootCaller caller(boot);
    // Writing the row's record needs access for a moment. SystemAccess is then deleted, with zero
    // attributes and no data, so that the row's own value and attributes start from a missing
    // variable.
    if (row.setup) {
      ASSERT_EQ(caller.GrantAccess(), EFI_SUCCESS);
      ASSERT_EQ(caller.WriteSecureBootSetup(*row.setup), EFI_SUCCESS);
      ASSERT_EQ(boot.Set(u"SystemAccess", SYSTEM_ACCESS_GUID, 0, {}), EFI_SUCCESS);
    }
    if (row.access) {
      ASSERT_EQ(boot.Set(u"SystemAccess", SYSTEM_ACCESS_GUID, row.attributes, *row.access), EFI_SUCCESS);
    }
    EXPECT_EQ(IsSystemAccessGranted(), row.granted);
    EXPECT_EQ(IsKeyOverrideActive(), row.override_active);
    // SecureBootSetup itself can be written exactly when access is granted.
    EXPECT_EQ(caller.WriteSecureBootSetup({0, 1, 0, 0, 4, 4, 4}), row.granted ? EFI_SUCCESS : EFI_WRITE_PROTECTED);
    // The override never holds after ExitBootServices, and SecureBootSetup is closed.
    ASSERT_EQ(boot.platform().LoaderExitBootServices(), EFI_SUCCESS);
    EXPECT_FALSE(IsKeyOverrideActive());
    // Called directly with no data, the form of a deletion, to show that removing the record is
    // refused at runtime as well, even in the rows where access was granted.
    EXPECT_EQ(SecureBootSetupHook(u"SecureBootSetup", &SECURE_BOOT_SETUP_GUID, 0x07, 0, nullptr),
              EFI_WRITE_PROTECTED);
  }
}

// No SystemAccess is written here, so the override can come from PkRemoval alone. This is how the
// move into Audit mode deletes PK without a signature or a grant. Since the mode must be Audit
// too, a flag set in User mode opens nothing.
TEST(SecureBootKeyOverride, PkRemovalHoldsOnlyInAuditMode) {
  Boot boot;
  ASSERT_EQ(boot.Load(), EFI_SUCCESS);
  gDriverState.SecureBoot.PkRemoval = true;
  gDriverState.SecureBoot.Mode = SECURE_BOOT_MODE_USER;
  EXPECT_FALSE(IsKeyOverrideActive());
  gDriverState.SecureBoot.Mode = SECURE_BOOT_MODE_AUDIT;
  EXPECT_TRUE(IsKeyOverrideActive());
  gDriverState.SecureBoot.PkRemoval = false;
  EXPECT_FALSE(IsKeyOverrideActive());
}

TEST(SecureBootSetupHookTest, OtherVariablesPassOn) {
  Boot boot;
  ASSERT_EQ(boot.Load(), EFI_SUCCESS);
  // EFI_UNSUPPORTED means that the hook does not concern itself with the variable. Name and GUID
  // must both match in full: the right name under another vendor passes on, and so does a longer
  // name that begins the same.
  EXPECT_EQ(SecureBootSetupHook(u"SecureBootSetup", &kVendorGuidA, 0x07, 0, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(SecureBootSetupHook(u"SecureBootSetupX", &SECURE_BOOT_SETUP_GUID, 0x07, 0, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(SecureBootSetupHook(u"SecureBootSetup", &SECURE_BOOT_SETUP_GUID, 0x07, 0, nullptr), EFI_WRITE_PROTECTED);
}

TEST(DeleteAuthenticatedVariableTest, MissingAndNullNames) {
  Boot boot;
  ASSERT_EQ(boot.Load(), EFI_SUCCESS);
  EXPECT_EQ(DeleteAuthenticatedVariable(nullptr), EFI_INVALID_PARAMETER);
  // A missing variable counts as success, so a caller can ask for the deletion without first
  // checking for PK.
  EXPECT_EQ(DeleteAuthenticatedVariable(u"PK"), EFI_SUCCESS) << "nothing to delete";
  SecureBootCaller caller(boot);
  ASSERT_EQ(caller.EnrollPk(), EFI_SUCCESS);
  // Outside any request (as at start-up) the deletion takes the services' road all the same.
  gDriverState.SecureBoot.PkRemoval = true;
  gDriverState.SecureBoot.Mode = SECURE_BOOT_MODE_AUDIT;
  EXPECT_EQ(DeleteAuthenticatedVariable(u"PK"), EFI_SUCCESS);
  gDriverState.SecureBoot.PkRemoval = false;
  EXPECT_FALSE(caller.PkPresent());
}

// A signature service with five operations that are never called.
EFI_STATUS EFIAPI FourthNotCalled() { return EFI_UNSUPPORTED; }
// A separate function although it does the same as FourthNotCalled: the conversion test tells the
// table's entries apart by address, so the five must differ.
EFI_STATUS EFIAPI FifthNotCalled() { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI VerifyNotCalled(const SIGNATURE_SERVICE_PROTOCOL*, SIGNATURE_ITEM*, SIGNATURE_ITEM*, UINT8*, UINT64,
                                  UINT32) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Pkcs7NotCalled(const SIGNATURE_SERVICE_PROTOCOL*, UINT8*, UINT64, UINT8*, UINT64, UINT8**, UINT64*,
                                 UINT8, UINT32) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI HashNotCalled(const SIGNATURE_SERVICE_PROTOCOL*, const EFI_GUID*, UINT64, const UINT8**,
                                const UINT64*, UINT8*) {
  return EFI_UNSUPPORTED;
}

// The table lives in runtime services data because it must outlast ExitBootServices and move with
// the address change. Pool memory comes uninitialised, so the five operations are all filled in
// before use.
SIGNATURE_SERVICE_PROTOCOL* RuntimeService(SimPlatform& platform) {
  VOID* memory = nullptr;
  EXPECT_EQ(platform.SystemTable()->BootServices->AllocatePool(EfiRuntimeServicesData,
                                                               sizeof(SIGNATURE_SERVICE_PROTOCOL), &memory),
            EFI_SUCCESS);
  auto* service = static_cast<SIGNATURE_SERVICE_PROTOCOL*>(memory);
  service->VerifyRsaSignature = &VerifyNotCalled;
  service->Pkcs7Request = &Pkcs7NotCalled;
  service->HashBuffers = &HashNotCalled;
  service->Operation3 = &FourthNotCalled;
  service->Operation4 = &FifthNotCalled;
  return service;
}

TEST(SignatureServiceLocation, AtStartUpOrOnInstallationAndConvertedOnce) {
  for (bool installed_first : {true, false}) {
    SCOPED_TRACE(installed_first ? "installed before the driver" : "installed after the driver");
    BootOptions options;
    options.signature_service = false;  // this test's own table instead of the stand-in
    // The flash is passed explicitly, all bytes 0xFF as in erased flash, in order to hand over the
    // options with it.
    Boot boot(std::vector<uint8_t>(Boot::kBlankFlashSize, 0xFF), options);
    SIGNATURE_SERVICE_PROTOCOL* service = RuntimeService(boot.platform());
    if (installed_first) boot.platform().InstallProtocol(SIGNATURE_SERVICE_PROTOCOL_GUID, service);
    // Counted before Load, so the later comparison measures what the driver itself added.
    size_t registrations = boot.platform().Protocols().LiveRegistrations();
    ASSERT_EQ(boot.Load(), EFI_SUCCESS);
    if (!installed_first) {
      EXPECT_EQ(gDriverState.SecureBoot.SignatureService, nullptr);
      EXPECT_NE(gDriverState.SecureBoot.SignatureServiceEvent, nullptr);
      // The notification runs within this call, since the pointer and the closed event are checked
      // directly after it.
      boot.platform().InstallProtocol(SIGNATURE_SERVICE_PROTOCOL_GUID, service);
      EXPECT_EQ(gDriverState.SecureBoot.SignatureServiceEvent, nullptr)
          << "the notification is closed once it found it";
    }
    EXPECT_EQ(gDriverState.SecureBoot.SignatureService, service);
    EXPECT_EQ(boot.platform().Protocols().LiveRegistrations(), registrations + 2)
        << "only the driver's own two notifications wait";

    ASSERT_EQ(boot.platform().LoaderExitBootServices(), EFI_SUCCESS);
    // What each pointer held: the conversions are told apart by the values they were asked about.
    const std::vector<const void*> values = {
        reinterpret_cast<const void*>(service->VerifyRsaSignature), reinterpret_cast<const void*>(service->Pkcs7Request),
        reinterpret_cast<const void*>(service->HashBuffers),        reinterpret_cast<const void*>(service->Operation3),
        reinterpret_cast<const void*>(service->Operation4),         service};
    size_t before = boot.platform().Conversions().size();
    ASSERT_EQ(boot.platform().LoaderSetVirtualAddressMap(), EFI_SUCCESS);
    std::vector<const void*> converted;
    for (const SimPlatform::Conversion& c : boot.platform().Conversions()) {
      if (std::find(values.begin(), values.end(), c.before) != values.end()) converted.push_back(c.before);
    }
    // Comparing whole vectors checks order and number at once. The operations must come first:
    // once the table pointer holds its new virtual address, the table can no longer be reached
    // through it during the change.
    EXPECT_EQ(converted, values) << "the five operations in order, then the pointer";
    EXPECT_NE(gDriverState.SecureBoot.SignatureService, service) << "the pointer moved with runtime memory";
    size_t after = boot.platform().Conversions().size();
    ASSERT_GT(after, before);
    // A second call has to do nothing, as converting an already converted pointer would produce a
    // wrong address. The ASSERT above makes sure that conversions were really being recorded.
    ConvertSignatureService();
    EXPECT_EQ(boot.platform().Conversions().size(), after) << "once per boot";
  }
}

}  // namespace
}  // namespace nvram_test
