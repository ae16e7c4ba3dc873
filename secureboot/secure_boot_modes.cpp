/*
 * Start-up settles one mode from the stored byte and the presence of PK, then publishes the
 * variables that follow from it. Later changes go through ChangeSecureBootMode, which persists the
 * mode first and then rewrites the variables its transition lists, with values from the new mode's
 * table row. gSecureBootState.Mode follows the persisted byte, and lookups return pointers into
 * the store image that must be used before the next write. Modes must be settled before anything
 * is published, because the rows are chosen by the current mode.
 */
#include "secureboot/secure_boot_modes.h"

#include <string.h>

#include "persistence/store_interface.h"
#include "platform/driver_flags.h"
#include "platform/well_known_guids.h"
#include "secureboot/authenticated_deletion.h"
#include "secureboot/secure_boot_guids.h"
#include "secureboot/signature_service.h"
#include "services/get_variable.h"
#include "services/set_variable.h"
#include "store/name_cache.h"
#include "store/store_info.h"
#include "store/variable_record.h"

// Indexed directly by the mode value, so the rows must stay in the order User 0, Setup 1, Audit 2,
// Deployed 3.
constinit const MODE_VARIABLE_ROW MODE_VARIABLE_TABLE[SECURE_BOOT_MODE_COUNT] = {
    // AuditMode, locked, DeployedMode, locked, SetupMode
    {0, false, 0, false, 0},  // User
    {0, false, 0, true, 1},   // Setup
    {1, true, 0, true, 1},    // Audit
    {0, true, 1, true, 0},    // Deployed
};

namespace {

// The mode variables that a transition rewrites.
enum MODE_VARIABLE : UINT8 { MODE_VARIABLE_NONE, MODE_VARIABLE_AUDIT, MODE_VARIABLE_DEPLOYED, MODE_VARIABLE_SETUP };

// An edge of the mode machine. Writes shorter than three entries are filled with zero, which is
// MODE_VARIABLE_NONE and ends the list.
struct MODE_TRANSITION {
  SECURE_BOOT_MODE From;
  SECURE_BOOT_MODE To;
  bool RemovesPk;             // PK is deleted before the writes
  MODE_VARIABLE Writes[3];    // in order, up to the first MODE_VARIABLE_NONE
};

// Each entry lists exactly the variables whose values differ between the two rows. User to Audit
// goes from 0, 0, 0 to 1, 0, 1 (AuditMode, DeployedMode, SetupMode), so AuditMode and SetupMode
// are written. A change to MODE_VARIABLE_TABLE must be carried over here.
constexpr MODE_TRANSITION kTransitions[] = {
    {SECURE_BOOT_MODE_USER, SECURE_BOOT_MODE_SETUP, false, {MODE_VARIABLE_SETUP}},
    {SECURE_BOOT_MODE_USER, SECURE_BOOT_MODE_AUDIT, true, {MODE_VARIABLE_AUDIT, MODE_VARIABLE_SETUP}},
    {SECURE_BOOT_MODE_USER, SECURE_BOOT_MODE_DEPLOYED, false, {MODE_VARIABLE_DEPLOYED}},
    {SECURE_BOOT_MODE_SETUP, SECURE_BOOT_MODE_USER, false, {MODE_VARIABLE_SETUP}},
    {SECURE_BOOT_MODE_SETUP, SECURE_BOOT_MODE_AUDIT, false, {MODE_VARIABLE_AUDIT}},
    {SECURE_BOOT_MODE_AUDIT, SECURE_BOOT_MODE_DEPLOYED, false,
     {MODE_VARIABLE_AUDIT, MODE_VARIABLE_DEPLOYED, MODE_VARIABLE_SETUP}},
    {SECURE_BOOT_MODE_DEPLOYED, SECURE_BOOT_MODE_USER, false, {MODE_VARIABLE_DEPLOYED}},
    {SECURE_BOOT_MODE_DEPLOYED, SECURE_BOOT_MODE_SETUP, false, {MODE_VARIABLE_DEPLOYED, MODE_VARIABLE_SETUP}},
};

// Null for a pair that is not listed, such as Audit to User, and for a mode paired with itself.
const MODE_TRANSITION *FindTransition(SECURE_BOOT_MODE From, SECURE_BOOT_MODE To) {
  for (const MODE_TRANSITION &T : kTransitions) {
    if (T.From == From && T.To == To) return &T;
  }
  return nullptr;
}

EFI_STATUS WriteModeVariable(MODE_VARIABLE Variable, const MODE_VARIABLE_ROW *Row) {
  switch (Variable) {
    case MODE_VARIABLE_AUDIT:
      return SetModeVariable(u"AuditMode", &Row->AuditMode);
    case MODE_VARIABLE_DEPLOYED:
      return SetModeVariable(u"DeployedMode", &Row->DeployedMode);
    case MODE_VARIABLE_SETUP:
      return SetModeVariable(u"SetupMode", &Row->SetupMode);
    case MODE_VARIABLE_NONE:
      break;
  }
  return EFI_SUCCESS;
}

// The PK deletion on the way from User into Audit mode, made while the mode already is Audit:
// with the removal flag set the key override holds, so the unsigned deletion is authorised.
EFI_STATUS RemovePlatformKey() {
  const UINT8 *Data = nullptr;
  UINT64 Size = 0;
  // Looking first tells a PK that was missing from the start, which fails the transition, from an
  // EFI_NOT_FOUND of the deletion itself, which is taken as success below.
  if (FindVariableData(u"PK", &EFI_GLOBAL_VARIABLE, nullptr, &Data, &Size) == EFI_NOT_FOUND) return EFI_NOT_FOUND;
  gSecureBootState.PkRemoval = true;
  EFI_STATUS Status = DeleteAuthenticatedVariable(u"PK");
  // Cleared whatever the deletion returned, so that the override it grants does not outlast this
  // call.
  gSecureBootState.PkRemoval = false;
  return Status == EFI_NOT_FOUND ? EFI_SUCCESS : Status;
}

// Start-up's way of publishing: it goes through the store writer, whereas SetModeVariable first
// tries to change the byte in place.
EFI_STATUS PublishByte(const CHAR16 *Name, UINT8 Value) {
  return WriteVariable(Name, &EFI_GLOBAL_VARIABLE, MODE_VARIABLE_ATTRIBUTES, 1, &Value);
}

// Steps of start-up, each stopping it on failure.
EFI_STATUS SettleMode(bool PkEnrolled) {
  const UINT8 *Stored = nullptr;
  UINT64 Size = 0;
  bool Present = FindVariableData(u"DeploymentModeNv", &DEPLOYMENT_MODE_NV_GUID, nullptr, &Stored, &Size) ==
                     EFI_SUCCESS &&
                 Size >= 1;
  // The byte is copied out now because the pointer into the store holds only until the next write.
  // An empty record counts as absent.
  UINT8 StoredMode = Present ? Stored[0] : 0;
  SECURE_BOOT_MODE Mode = ReconcileStoredMode(Present, StoredMode, PkEnrolled);
  // An unchanged mode costs no write to the non-volatile store. A stored 1 (Setup) with PK
  // enrolled becomes 0 (User) and is saved.
  if (Present && Mode == StoredMode) {
    gSecureBootState.Mode = Mode;
    return EFI_SUCCESS;
  }
  return SaveDeploymentMode(Mode);
}

EFI_STATUS PublishModeVariables(bool PkEnrolled) {
  // Never null here: SettleMode has succeeded, and ReconcileStoredMode yields only 0-3.
  const MODE_VARIABLE_ROW *Row = ModeRow(gSecureBootState.Mode);
  EFI_STATUS Status = PublishByte(u"AuditMode", Row->AuditMode);
  if (!EFI_ERROR(Status)) Status = PublishByte(u"DeployedMode", Row->DeployedMode);
  if (!EFI_ERROR(Status)) Status = PublishByte(u"SetupMode", Row->SetupMode);
  if (EFI_ERROR(Status)) return Status;
  // The status is not checked; SecureBoot is then computed from what Setup holds, which starts as
  // the built-in record.
  ReadSecureBootSetup();
  UINT8 SecureBoot = PkEnrolled && gSecureBootState.Setup.Bytes[SECURE_BOOT_SETUP_ENABLE] == 1 ? 1 : 0;
  Status = PublishByte(u"SecureBoot", SecureBoot);
  if (EFI_ERROR(Status)) return Status;
  // Nine GUIDs of 16 bytes fill the 144 bytes; entry 4, for example, starts at offset 64.
  UINT8 Support[SIGNATURE_SUPPORT_SIZE];
  for (UINT32 I = 0; I < SUPPORTED_SIGNATURE_TYPE_COUNT; ++I) {
    memcpy(Support + I * sizeof(EFI_GUID), SUPPORTED_SIGNATURE_TYPES[I], sizeof(EFI_GUID));
  }
  return WriteVariable(u"SignatureSupport", &EFI_GLOBAL_VARIABLE, MODE_VARIABLE_ATTRIBUTES, sizeof(Support), Support);
}

EFI_STATUS PublishVendorKeys() {
  const UINT8 *Stored = nullptr;
  UINT64 Size = 0;
  if (FindVariableData(u"VendorKeysNv", &VENDOR_KEYS_NV_GUID, nullptr, &Stored, &Size) == EFI_SUCCESS && Size >= 1) {
    gSecureBootState.VendorKeys = Stored[0];
  } else {
    // With no stored state the keys count as the shipped ones, and that is persisted before it is
    // published.
    gSecureBootState.VendorKeys = 1;
    EFI_STATUS Status = WriteVariable(u"VendorKeysNv", &VENDOR_KEYS_NV_GUID, VENDOR_KEYS_NV_ATTRIBUTES, 1,
                                      &gSecureBootState.VendorKeys);
    if (EFI_ERROR(Status)) return Status;
  }
  return PublishByte(u"VendorKeys", gSecureBootState.VendorKeys);
}

}  // namespace

// A stored byte that names no mode is taken as no stored mode at all: it selects no row.
SECURE_BOOT_MODE ReconcileStoredMode(bool Stored, UINT8 StoredMode, bool PkEnrolled) {
  // The range check must come before the comparisons below, which would hand an unknown byte back
  // unchanged.
  if (!Stored || StoredMode >= SECURE_BOOT_MODE_COUNT) {
    return PkEnrolled ? SECURE_BOOT_MODE_USER : SECURE_BOOT_MODE_SETUP;
  }
  if (PkEnrolled) {
    if (StoredMode == SECURE_BOOT_MODE_SETUP) return SECURE_BOOT_MODE_USER;
    if (StoredMode == SECURE_BOOT_MODE_AUDIT) return SECURE_BOOT_MODE_DEPLOYED;
  } else if (StoredMode == SECURE_BOOT_MODE_USER || StoredMode == SECURE_BOOT_MODE_DEPLOYED) {
    return SECURE_BOOT_MODE_SETUP;
  }
  return StoredMode;
}

const MODE_VARIABLE_ROW *ModeRow(SECURE_BOOT_MODE Mode) {
  // The mode type is signed, so a negative value has to be rejected as well before it indexes the
  // table.
  if (Mode < 0 || Mode >= SECURE_BOOT_MODE_COUNT) return nullptr;
  return &MODE_VARIABLE_TABLE[Mode];
}

void InitSecureBootModes() {
  // PK is looked up once and the answer passed on, so the settled mode and SecureBoot rest on the
  // same finding.
  bool PkEnrolled = IsPkEnrolled();
  gSecureBootState.PkRemoval = false;
  if (EFI_ERROR(SettleMode(PkEnrolled))) return;
  if (EFI_ERROR(PublishModeVariables(PkEnrolled))) return;
  if (EFI_ERROR(PublishVendorKeys())) return;
  LocateSignatureService();
}

EFI_STATUS SaveDeploymentMode(SECURE_BOOT_MODE Mode) {
  UINT8 Byte = static_cast<UINT8>(Mode);
  EFI_STATUS Status =
      WriteVariable(u"DeploymentModeNv", &DEPLOYMENT_MODE_NV_GUID, DEPLOYMENT_MODE_NV_ATTRIBUTES, 1, &Byte);
  // Memory changes only after the store accepted the byte, so a failed write leaves the old mode
  // in force.
  if (!EFI_ERROR(Status)) gSecureBootState.Mode = Mode;
  return Status;
}

EFI_STATUS ChangeSecureBootMode(SECURE_BOOT_MODE NewMode) {
  SECURE_BOOT_MODE Current = gSecureBootState.Mode;
  const MODE_VARIABLE_ROW *Row = ModeRow(NewMode);
  if (ModeRow(Current) == nullptr || Row == nullptr) return EFI_INVALID_PARAMETER;
  // The mode is saved before PK is removed because IsKeyOverrideActive accepts the removal flag
  // only while the mode is Audit; in the other order the flag would not authorise the deletion.
  EFI_STATUS Status = SaveDeploymentMode(NewMode);
  if (EFI_ERROR(Status)) return Status;
  const MODE_TRANSITION *Transition = FindTransition(Current, NewMode);
  // A pair without an entry has its mode saved, but no published variable is rewritten.
  if (Transition == nullptr) return Status;
  if (Transition->RemovesPk) {
    Status = RemovePlatformKey();
    if (EFI_ERROR(Status)) {
      // PK could not be removed, so the mode returns to User, the only mode with a RemovesPk
      // transition. No mode variable has been rewritten yet, and the caller gets the deletion's
      // failure.
      SaveDeploymentMode(SECURE_BOOT_MODE_USER);
      return Status;
    }
  }
  for (MODE_VARIABLE Variable : Transition->Writes) {
    if (Variable == MODE_VARIABLE_NONE) break;
    Status = WriteModeVariable(Variable, Row);
    if (EFI_ERROR(Status)) return Status;
  }
  return Status;
}

EFI_STATUS SetModeVariable(const CHAR16 *Name, const UINT8 *Value) {
  UINT64 NameSize = 0;
  UINT8 *Head = nullptr;
  UINT8 *Last = nullptr;
  VAR_STORE_INFO *Store = nullptr;
  // Only a volatile store's byte is changed in place: a flash-backed image must stay what its
  // area holds, and a record whose extension carries a checksum would no longer match it.
  if (FindVariable(Name, &EFI_GLOBAL_VARIABLE, &NameSize, &Head, &Last, &Store, nullptr, nullptr, nullptr) &&
      !IsNonVolatileStore(Store) && Store->Interface != nullptr && IsValidRecord(Last, Store)) {
    const UINT8 *Extension = RecordExtension(Last);
    UINT64 Size = 0;
    UINT8 *Data = GetRecordData(Last, NameSize, &Size, Store);
    // A record of another size, or one with a checksum, falls through to the store writer below,
    // which gets the whole value.
    if (Data != nullptr && Size == 1 && (Extension == nullptr || (Extension[EXT_OFFSET_FLAGS] & EXT_CHECKSUM) == 0)) {
      VAR_STORE_INTERFACE *If = Store->Interface;
      if (!If->BeginWrite(If, Store->Image, Store->ImageSize)) return EFI_DEVICE_ERROR;
      bool Ok = If->WriteRange(If, Data, 1, Value);
      // Closes the write begun above even when WriteRange failed, so Ok is examined only
      // afterwards.
      If->EndWrite(If, Store->Image, Store->ImageSize);
      if (!Ok) return EFI_DEVICE_ERROR;
      const UINT8 *Check = nullptr;
      return FindVariableData(Name, &EFI_GLOBAL_VARIABLE, nullptr, &Check, &Size);
    }
  }
  return WriteVariable(Name, &EFI_GLOBAL_VARIABLE, MODE_VARIABLE_ATTRIBUTES, 1, Value);
}

// Data and DataSize are set only on success, so a caller's initial values survive a failure.
// EFI_ABORTED means that the record was found but its data could not be reached.
EFI_STATUS FindVariableData(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, const UINT8 **Data,
                            UINT64 *DataSize) {
  if (Name == nullptr || Guid == nullptr || Data == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  VISIBLE_VARIABLE Variable;
  if (!FindVisibleVariable(Name, Guid, &Variable)) return EFI_NOT_FOUND;
  if (Variable.Last == nullptr || !IsValidRecord(Variable.Last, Variable.Store)) return EFI_NOT_FOUND;
  UINT64 Size = 0;
  const UINT8 *Found = GetRecordData(Variable.Last, Variable.NameSize, &Size, Variable.Store);
  if (Found == nullptr) return EFI_ABORTED;
  EFI_STATUS Status = GetVisibleAttributes(&Variable, Attributes);
  if (EFI_ERROR(Status)) return Status;
  *Data = Found;
  *DataSize = Size;
  return EFI_SUCCESS;
}

bool IsPkEnrolled() {
  UINT32 Attributes = 0;
  const UINT8 *Data = nullptr;
  UINT64 Size = 0;
  if (FindVariableData(u"PK", &EFI_GLOBAL_VARIABLE, &Attributes, &Data, &Size) != EFI_SUCCESS) return false;
  // A PK stored without either authentication attribute counts as not enrolled: attributes 0x27
  // pass through the 0x20 bit, 0x07 do not.
  return (Attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) !=
         0;
}
