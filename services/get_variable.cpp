/*
 * Reads a variable in two layers: the service entry offers the request to the hooks, and if they
 * leave it with EFI_UNSUPPORTED the stores are searched. The search yields the head and the last
 * record of one chain; the data is copied by way of the last record, while visibility and
 * attributes are taken from the head.
 */
#include "services/get_variable.h"

#include "platform/driver_flags.h"
#include "services/hook_lists.h"
#include "store/name_cache.h"
#include "store/store_readers.h"
#include "store/variable_record.h"

EFI_STATUS GetVariableLocal(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                            UINT64 *DataSize, VOID *Data) {
  if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  // A null buffer with size 0 is let through, so a caller can ask for the size alone.
  if (Data == nullptr && *DataSize != 0) return EFI_INVALID_PARAMETER;
  for (const GET_VARIABLE_HOOK *Hook = GET_VARIABLE_HOOKS; *Hook != nullptr; ++Hook) {
    EFI_STATUS Status = (*Hook)(VariableName, VendorGuid, Attributes, DataSize, Data);
    if (Status != EFI_UNSUPPORTED) return Status;
  }
  return ReadVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}

bool FindVisibleVariable(const CHAR16 *Name, const EFI_GUID *Guid, VISIBLE_VARIABLE *Found) {
  *Found = {};
  if (!FindVariable(Name, Guid, &Found->NameSize, &Found->Head, &Found->Last, &Found->Store, nullptr, nullptr,
                    nullptr)) {
    return false;
  }
  return !(gFlags.BootServicesEnded && (RecordFlags(Found->Head) & RECORD_RUNTIME) == 0);
}

EFI_STATUS GetVisibleAttributes(const VISIBLE_VARIABLE *Found, UINT32 *Attributes) {
  if (Attributes == nullptr) return EFI_SUCCESS;
  return GetRecordAttributes(Found->Head, Found->Store, Attributes);
}

EFI_STATUS ReadVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                        UINT64 *DataSize, VOID *Data) {
  if (VendorGuid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (Data == nullptr && *DataSize != 0) return EFI_INVALID_PARAMETER;
  VISIBLE_VARIABLE Found;
  if (!FindVisibleVariable(VariableName, VendorGuid, &Found)) return EFI_NOT_FOUND;
  EFI_STATUS Status = CopyVariableData(Found.Last, Found.NameSize, nullptr, DataSize, Data, Found.Store);
  // A buffer that is too small still gets its attributes reported; other errors return before
  // Attributes is touched.
  if (EFI_ERROR(Status) && Status != EFI_BUFFER_TOO_SMALL) return Status;
  EFI_STATUS AttrStatus = GetVisibleAttributes(&Found, Attributes);
  // A failure to read the attributes outweighs the copy's status, even success.
  return EFI_ERROR(AttrStatus) ? AttrStatus : Status;
}
