#include "services/set_variable_checks.h"

#include <string.h>

#include "persistence/defaults_store.h"
#include "persistence/scratch_pool.h"
#include "platform/driver_flags.h"
#include "platform/platform_services.h"
#include "platform/ucs2_names.h"
#include "platform/well_known_guids.h"
#include "services/get_next_variable_name.h"
#include "services/get_variable.h"
#include "store/store_info.h"
#include "store/store_traversal.h"

namespace {

// Every attribute bit from APPEND_WRITE's upward.
constexpr UINT32 UNKNOWN_ATTRIBUTES = ~0x7Fu;

constexpr UINT8 DEFAULTS_IMAGE_FLAGS = STORE_NON_VOLATILE | STORE_DEFAULTS | STORE_HIDE_REPEATS;

bool Has(UINT32 Attributes, UINT32 Bits) { return (Attributes & Bits) == Bits; }

// The one variable whose size a new defaults image may change.
bool IsPlatformLang(const CHAR16 *Name, const EFI_GUID *Guid) {
  return GuidEqual(Guid, &EFI_GLOBAL_VARIABLE) && NamesEqual(Name, u"PlatformLang");
}

// The scratch buffers of a defaults check: one for names, two for values, each BufferSize bytes.
struct DEFAULTS_CHECK_BUFFERS {
  UINT64 BufferSize;
  CHAR16 *Name;
  UINT8 *NewValue;
  UINT8 *CurrentValue;
};

// Walks the new image's variables in store order and compares each with the current defaults.
// Delta is the new image's size less the current one's; a PlatformLang that grows or shrinks by
// exactly that much uses it up.
EFI_STATUS CompareDefaultsImages(VAR_STORE_INFO *NewImage, const VAR_STORE_INFO *Current, UINT64 Delta,
                                 const DEFAULTS_CHECK_BUFFERS &Buffers) {
  EFI_STATUS Status = EFI_NOT_FOUND;
  EFI_GUID Guid = {};
  CHAR16 *Name = Buffers.Name;
  if (NewImage != nullptr) Name[0] = 0;
  while (NewImage != nullptr) {
    UINT64 NameSize = Buffers.BufferSize;
    Status = NextVariableInStore(&NameSize, Name, &Guid, NewImage);
    if (EFI_ERROR(Status)) break;

    UINT32 NewAttributes = 0;
    UINT64 NewSize = Buffers.BufferSize;
    EFI_STATUS Read = ReadVariableInStore(Name, &Guid, &NewAttributes, &NewSize, Buffers.NewValue, NewImage, nullptr);
    if (EFI_ERROR(Read)) return (Read == EFI_NOT_FOUND || Delta != 0) ? EFI_ACCESS_DENIED : Read;
    if (EFI_ERROR(CheckSetVariableParameters(Name, &Guid, NewAttributes, NewSize, Buffers.NewValue))) {
      return EFI_ACCESS_DENIED;
    }
    bool Locked = CheckVariableLock(Name, &Guid) == EFI_WRITE_PROTECTED;

    UINT32 CurrentAttributes = 0;
    UINT64 CurrentSize = Buffers.BufferSize;
    Read = ReadVariableInStore(Name, &Guid, &CurrentAttributes, &CurrentSize, Buffers.CurrentValue, Current, nullptr);
    if (Read == EFI_NOT_FOUND) return EFI_ACCESS_DENIED;
    if (EFI_ERROR(Read)) return Delta != 0 ? EFI_ACCESS_DENIED : Read;

    if (NewSize != CurrentSize) {
      if (!IsPlatformLang(Name, &Guid) || NewSize - CurrentSize != Delta) return EFI_ACCESS_DENIED;
      Delta = 0;
    }
    if (NewAttributes != CurrentAttributes) return EFI_ACCESS_DENIED;
    // A locked value is compared over the current size; a shorter new value has changed.
    if (Locked && (NewSize < CurrentSize || memcmp(Buffers.NewValue, Buffers.CurrentValue, CurrentSize) != 0)) {
      return EFI_ACCESS_DENIED;
    }
  }
  if (Delta != 0) return EFI_ACCESS_DENIED;
  return Status == EFI_NOT_FOUND ? EFI_SUCCESS : Status;
}

}  // namespace

EFI_STATUS CheckSetVariableParameters(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINT64 DataSize,
                                      const VOID *Data) {
  if (Name == nullptr || Name[0] == 0 || Guid == nullptr) return EFI_INVALID_PARAMETER;
  if ((Attributes & UNKNOWN_ATTRIBUTES) != 0) return EFI_INVALID_PARAMETER;
  if ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 && (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (DataSize != 0 && Data == nullptr) return EFI_INVALID_PARAMETER;
  // After ExitBootServices only non-volatile runtime variables can be written.
  if (gFlags.BootServicesEnded && Attributes != 0 &&
      !Has(Attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS)) {
    return EFI_INVALID_PARAMETER;
  }
  // Deletions: a request of no data without APPEND_WRITE, or one without BOOTSERVICE_ACCESS.
  if ((Attributes & EFI_VARIABLE_APPEND_WRITE) == 0 && DataSize == 0) return EFI_SUCCESS;
  if ((Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) return EFI_SUCCESS;

  UINT32 Stored = Attributes & ~EFI_VARIABLE_APPEND_WRITE;
  if (GuidEqual(Guid, &EFI_GLOBAL_VARIABLE)) {
    return CheckGlobalVariableRules(Name, Stored) ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  }
  if (GuidEqual(Guid, &EFI_IMAGE_SECURITY_DATABASE_GUID)) {
    return FindAttributeRule(IMAGE_SECURITY_DATABASE_RULES, Name, Stored) ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  }
  if ((Stored & EFI_VARIABLE_HARDWARE_ERROR_RECORD) == 0) return EFI_SUCCESS;
  if (GuidEqual(Guid, &EFI_HARDWARE_ERROR_VARIABLE) && IsHardwareErrorRecordName(Name)) return EFI_SUCCESS;
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS ValidateDefaultsUpdate(const CHAR16 *Name, UINT64 DataSize, const VOID *Data) {
  // The new image, viewed as a defaults store. An empty image holds no variables and gets no view.
  VAR_STORE_INFO NewImage = {};
  VAR_STORE_INFO *NewView = nullptr;
  if (Data != nullptr && DataSize != 0) {
    NewImage.Image = static_cast<UINT8 *>(const_cast<VOID *>(Data));
    NewImage.ImageSize = DataSize;
    NewImage.FirstRecordOffset = 0;
    NewImage.Interface = nullptr;
    NewImage.StoreFlags = DEFAULTS_IMAGE_FLAGS;
    InitStoreCursors(&NewImage);
    NewView = &NewImage;
  }

  VAR_STORE_INFO Current = {};
  if (gStoreTable.NvStore == nullptr || OpenDefaultsStore(Name, gStoreTable.NvStore, &Current) == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINT64 Delta = DataSize - Current.ImageSize;

  DEFAULTS_CHECK_BUFFERS Buffers = {DataSize, nullptr, nullptr, nullptr};
  Buffers.Name = static_cast<CHAR16 *>(TakeScratch(DataSize));
  Buffers.NewValue = static_cast<UINT8 *>(TakeScratch(DataSize));
  Buffers.CurrentValue = static_cast<UINT8 *>(TakeScratch(DataSize));
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  if (Buffers.Name != nullptr && Buffers.NewValue != nullptr && Buffers.CurrentValue != nullptr) {
    Status = CompareDefaultsImages(NewView, &Current, Delta, Buffers);
  }
  if (Buffers.CurrentValue != nullptr) ReleaseScratch(Buffers.CurrentValue);
  if (Buffers.NewValue != nullptr) ReleaseScratch(Buffers.NewValue);
  if (Buffers.Name != nullptr) ReleaseScratch(Buffers.Name);
  return Status;
}
