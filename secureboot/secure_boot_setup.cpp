/*
 * Decides whether the key override holds, from the setup record and a list of access checks, and
 * guards writes of that record with the same checks. The record is cached in
 * gSecureBootState.Setup and read again on each override query before ExitBootServices; afterwards
 * the cached bytes stay and the override is off.
 */
#include "secureboot/secure_boot_setup.h"

#include <string.h>

#include "platform/driver_flags.h"
#include "platform/platform_services.h"
#include "platform/well_known_guids.h"
#include "secureboot/auth_request.h"
#include "secureboot/secure_boot_guids.h"
#include "secureboot/secure_boot_modes.h"
#include "services/get_variable.h"

// The null entry ends the walk in AnyAccessCheckPasses and must stay last.
const ACCESS_CHECK ACCESS_CHECK_LIST[] = {
    IsSystemAccessGranted,
    nullptr,
};

namespace {

bool AnyAccessCheckPasses() {
  for (const ACCESS_CHECK *Check = ACCESS_CHECK_LIST; *Check != nullptr; ++Check) {
    if ((*Check)()) return true;
  }
  return false;
}

}  // namespace

EFI_STATUS ReadSecureBootSetup() {
  if (gFlags.BootServicesEnded) return EFI_SUCCESS;
  SECURE_BOOT_SETUP *Record = &gSecureBootState.Setup;
  UINT64 Size = sizeof(Record->Bytes);
  EFI_STATUS Status = GetVariableLocal(u"SecureBootSetup", &SECURE_BOOT_SETUP_GUID, nullptr, &Size, Record->Bytes);
  // Success and every other failure end here; only a record longer than the buffer goes on.
  if (Status != EFI_BUFFER_TOO_SMALL) return Status;
  // A longer record, from a setup that added fields at its end: its first seven bytes are the
  // ones this driver knows. The read goes through a pointer into the store so that nothing is
  // copied past the record.
  const UINT8 *Data = nullptr;
  Status = FindVariableData(u"SecureBootSetup", &SECURE_BOOT_SETUP_GUID, nullptr, &Data, &Size);
  if (EFI_ERROR(Status)) return Status;
  if (Size < sizeof(Record->Bytes)) return EFI_BUFFER_TOO_SMALL;
  memcpy(Record->Bytes, Data, sizeof(Record->Bytes));
  return EFI_SUCCESS;
}

bool IsSystemAccessGranted() {
  // Starts as 1 so that a failed read cannot look like a grant, which is 0.
  UINT8 Access = 1;
  UINT32 Attributes = 0;
  UINT64 Size = sizeof(Access);
  EFI_STATUS Status = GetVariableLocal(u"SystemAccess", &SYSTEM_ACCESS_GUID, &Attributes, &Size, &Access);
  // The attributes must be exactly boot-service access: a variable that is also non-volatile or
  // runtime-visible grants nothing.
  return Status == EFI_SUCCESS && Attributes == EFI_VARIABLE_BOOTSERVICE_ACCESS && Access == 0;
}

bool IsKeyOverrideActive() {
  if (gFlags.BootServicesEnded) return false;
  ReadSecureBootSetup();
  if (AnyAccessCheckPasses() && gSecureBootState.Setup.Bytes[SECURE_BOOT_SETUP_CUSTOM_KEYS] == 1) return true;
  // The second route holds only while RemovePlatformKey deletes PK, and needs neither an access
  // check nor the setup record.
  return gSecureBootState.Mode == SECURE_BOOT_MODE_AUDIT && gSecureBootState.PkRemoval;
}

EFI_STATUS SecureBootSetupHook(const CHAR16 *Name, const EFI_GUID *Guid, UINT32, UINT64, const VOID *) {
  if (!GuidEqual(Guid, &SECURE_BOOT_SETUP_GUID) || !NameIs(Name, u"SecureBootSetup")) return EFI_UNSUPPORTED;
  if (gFlags.BootServicesEnded || ACCESS_CHECK_LIST[0] == nullptr) return EFI_WRITE_PROTECTED;
  // EFI_UNSUPPORTED here means that the hook does not object to the write.
  return AnyAccessCheckPasses() ? EFI_UNSUPPORTED : EFI_WRITE_PROTECTED;
}
