// Enumerating variables: the GetNextVariableName service over all stores, and its cores.
#pragma once

#include "platform/uefi_types.h"
#include "store/store_info.h"

EFI_STATUS GetNextVariableNameLocal(UINT64 *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid);
EFI_STATUS EnumerateStores(UINT64 *NameSize, CHAR16 *Name, EFI_GUID *Guid, UINT32 Count, VAR_STORE_INFO *Stores,
                           UINT32 *EnumStore, bool AtRuntime);
EFI_STATUS FindNextVariable(const CHAR16 *Name, const EFI_GUID *Guid, VAR_STORE_INFO *Store, bool AtRuntime,
                            UINT8 **Record);
EFI_STATUS ReturnVariableName(UINT8 *Record, CHAR16 *Name, UINT64 *NameSize, EFI_GUID *Guid, VAR_STORE_INFO *Store,
                              bool AtRuntime);
EFI_STATUS NextVariableInStore(UINT64 *NameSize, CHAR16 *Name, EFI_GUID *Guid, VAR_STORE_INFO *Store);
