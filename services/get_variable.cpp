#include "services/get_variable.h"

#include "platform/driver_flags.h"
#include "services/hook_lists.h"
#include "store/name_cache.h"
#include "store/store_readers.h"
#include "store/variable_record.h"

EFI_STATUS GetVariableLocal(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                            UINT64 *DataSize, VOID *Data) {
  if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (Data == nullptr && *DataSize != 0) return EFI_INVALID_PARAMETER;
  for (const GET_VARIABLE_HOOK *Hook = GET_VARIABLE_HOOKS; *Hook != nullptr; ++Hook) {
    EFI_STATUS Status = (*Hook)(VariableName, VendorGuid, Attributes, DataSize, Data);
    if (Status != EFI_UNSUPPORTED) return Status;
  }
  return ReadVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}

bool FindVisibleVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT64 *NameSize, UINT8 **Head, UINT8 **Last,
                         VAR_STORE_INFO **Store) {
  if (!FindVariable(Name, Guid, NameSize, Head, Last, Store, nullptr, nullptr, nullptr)) return false;
  return !(gFlags.BootServicesEnded && (RecordFlags(*Head) & RECORD_RUNTIME) == 0);
}

EFI_STATUS ReadVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                        UINT64 *DataSize, VOID *Data) {
  if (VendorGuid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (Data == nullptr && *DataSize != 0) return EFI_INVALID_PARAMETER;
  UINT64 NameSize = 0;
  UINT8 *Head = nullptr;
  UINT8 *Last = nullptr;
  VAR_STORE_INFO *Store = nullptr;
  if (!FindVisibleVariable(VariableName, VendorGuid, &NameSize, &Head, &Last, &Store)) return EFI_NOT_FOUND;
  EFI_STATUS Status = CopyVariableData(Last, NameSize, nullptr, DataSize, Data, Store);
  if (EFI_ERROR(Status) && Status != EFI_BUFFER_TOO_SMALL) return Status;
  if (Attributes != nullptr) {
    EFI_STATUS AttrStatus = GetRecordAttributes(Head, Store, Attributes);
    if (EFI_ERROR(AttrStatus)) return AttrStatus;
  }
  return Status;
}
