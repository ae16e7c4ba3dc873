// Reading a variable: the GetVariable service over all stores, and its cores.
#pragma once

#include "platform/uefi_types.h"
#include "store/store_info.h"

EFI_STATUS GetVariableLocal(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                            UINT64 *DataSize, VOID *Data);
EFI_STATUS ReadVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                        UINT64 *DataSize, VOID *Data);
EFI_STATUS ReadVariableInStore(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINT64 *DataSize,
                               VOID *Data, const VAR_STORE_INFO *Store, UINT8 **Record);
EFI_STATUS CopyVariableData(UINT8 *Record, UINT64 NameSize, UINT32 *Attributes, UINT64 *DataSize, VOID *Data,
                            const VAR_STORE_INFO *Store);
