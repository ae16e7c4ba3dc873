/*
 * Each hook matches a request by name and GUID ahead of the store writer and answers
 * EFI_UNSUPPORTED to leave the write to others. Key writes are carried out here, and the PK that
 * results then decides the mode; AuditMode and DeployedMode writes become mode changes instead of
 * being stored; status variables are refused once they exist. The decisions share gSecureBootState
 * and the key override.
 */
#include "secureboot/mode_variable_hooks.h"

#include "platform/driver_flags.h"
#include "platform/platform_services.h"
#include "platform/well_known_guids.h"
#include "secureboot/auth_request.h"
#include "secureboot/secure_boot_modes.h"
#include "secureboot/secure_boot_setup.h"
#include "services/set_variable.h"

namespace {

// AuditMode and DeployedMode are not listed, since a caller may write them through
// ModeVariableHook.
const CHAR16 *const kReadOnlyGlobalNames[] = {
    u"SetupMode",  u"SecureBoot", u"VendorKeys", u"SignatureSupport", u"dbDefault",
    u"dbxDefault", u"dbtDefault", u"dbrDefault", u"PKDefault",        u"KEKDefault",
};

// A name counts only together with its GUID: SetupMode under another GUID is not read-only.
bool IsReadOnlyVariable(const CHAR16 *Name, const EFI_GUID *Guid) {
  if (GuidEqual(Guid, &EFI_GLOBAL_VARIABLE)) {
    for (const CHAR16 *ReadOnly : kReadOnlyGlobalNames) {
      if (NameIs(Name, ReadOnly)) return true;
    }
    return false;
  }
  return (GuidEqual(Guid, &DEPLOYMENT_MODE_NV_GUID) && NameIs(Name, u"DeploymentModeNv")) ||
         (GuidEqual(Guid, &VENDOR_KEYS_NV_GUID) && NameIs(Name, u"VendorKeysNv"));
}

// Whether a request is one of the key classes that KeyVariableHook takes: every class but private.
bool IsKeyVariable(const CHAR16 *Name, const EFI_GUID *Guid) { return IsKeyClass(ClassifyAuthRequest(Name, Guid)); }

// Under the key override the keys stop being the ones the platform shipped with, for good.
EFI_STATUS ClearVendorKeys() {
  // Once the state is 0, later key writes return here without touching the store.
  if (gSecureBootState.VendorKeys != 1) return EFI_SUCCESS;
  gSecureBootState.VendorKeys = 0;
  EFI_STATUS Status = WriteVariable(u"VendorKeysNv", &VENDOR_KEYS_NV_GUID, VENDOR_KEYS_NV_ATTRIBUTES, 1,
                                    &gSecureBootState.VendorKeys);
  if (EFI_ERROR(Status)) return Status;
  return SetModeVariable(u"VendorKeys", &gSecureBootState.VendorKeys);
}

}  // namespace

EFI_STATUS KeyVariableHook(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINT64 DataSize,
                           const VOID *Data) {
  if (!IsKeyVariable(Name, Guid)) return EFI_UNSUPPORTED;
  EFI_STATUS Status = WriteVariable(Name, Guid, Attributes, DataSize, Data);
  if (EFI_ERROR(Status)) return Status;
  SECURE_BOOT_MODE Mode = gSecureBootState.Mode;
  // The override never holds after ExitBootServices, so a key write at runtime leaves VendorKeys
  // as it is.
  if ((Mode == SECURE_BOOT_MODE_USER || Mode == SECURE_BOOT_MODE_DEPLOYED) && IsKeyOverrideActive()) {
    Status = ClearVendorKeys();
    if (EFI_ERROR(Status)) return Status;
  }
  if (ClassifyAuthRequest(Name, Guid) != AUTH_REQUEST_PK) return Status;
  // A PK write moves the mode as start-up would settle it: the same pairs of mode and PK.
  SECURE_BOOT_MODE Next = ReconcileStoredMode(true, static_cast<UINT8>(Mode), IsPkEnrolled());
  // Enrolling PK in Setup (1) gives Next 0, a change to User; replacing PK in User gives 0 again,
  // and no mode variable is written.
  return Next != Mode ? ChangeSecureBootMode(Next) : EFI_SUCCESS;
}

EFI_STATUS ModeVariableHook(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINT64 DataSize,
                            const VOID *Data) {
  if (!GuidEqual(Guid, &EFI_GLOBAL_VARIABLE)) return EFI_UNSUPPORTED;
  bool Audit = NameIs(Name, u"AuditMode");
  if (!Audit && !NameIs(Name, u"DeployedMode")) return EFI_UNSUPPORTED;
  if (gFlags.BootServicesEnded) return EFI_WRITE_PROTECTED;
  // Attributes of 0 would ask for a deletion, which is refused; the size and null checks also
  // guard the one-byte read of Data below.
  if (DataSize != 1 || Attributes == 0 || Data == nullptr) return EFI_INVALID_PARAMETER;
  SECURE_BOOT_MODE Mode = gSecureBootState.Mode;
  const MODE_VARIABLE_ROW *Row = ModeRow(Mode);
  if (Row == nullptr) return EFI_WRITE_PROTECTED;
  if (Audit && Row->AuditModeLocked) return EFI_WRITE_PROTECTED;
  // The lock gives way only in Deployed mode under the key override; Setup and Audit keep
  // DeployedMode locked even then.
  if (!Audit && Row->DeployedModeLocked && !(Mode == SECURE_BOOT_MODE_DEPLOYED && IsKeyOverrideActive())) {
    return EFI_WRITE_PROTECTED;
  }
  UINT8 Value = *static_cast<const UINT8 *>(Data);
  if (Value >= 2) return EFI_INVALID_PARAMETER;
  const UINT8 *Stored = nullptr;
  UINT64 StoredSize = 0;
  EFI_STATUS Status = FindVariableData(Name, Guid, nullptr, &Stored, &StoredSize);
  if (EFI_ERROR(Status)) return Status;
  // A request that changes nothing ends here, so no transition is started for it.
  if (StoredSize >= 1 && Stored[0] == Value) return EFI_SUCCESS;
  // AuditMode is unlocked only where its row publishes 0, so a byte that differs from the
  // published one is 1.
  if (Audit) return ChangeSecureBootMode(SECURE_BOOT_MODE_AUDIT);
  return ChangeSecureBootMode(Mode == SECURE_BOOT_MODE_DEPLOYED ? SECURE_BOOT_MODE_USER : SECURE_BOOT_MODE_DEPLOYED);
}

EFI_STATUS ReadOnlyVariableHook(const CHAR16 *Name, const EFI_GUID *Guid, UINT32, UINT64, const VOID *) {
  if (!IsReadOnlyVariable(Name, Guid)) return EFI_UNSUPPORTED;
  if (gFlags.BootServicesEnded) return EFI_WRITE_PROTECTED;
  const UINT8 *Data = nullptr;
  UINT64 Size = 0;
  // Only EFI_NOT_FOUND lets the write go on; another lookup failure, such as EFI_ABORTED, counts
  // as an existing variable.
  return FindVariableData(Name, Guid, nullptr, &Data, &Size) == EFI_NOT_FOUND ? EFI_UNSUPPORTED : EFI_WRITE_PROTECTED;
}
