// Enumerating variables: the GetNextVariableName service over all stores, and its cores.
#pragma once

#include "platform/uefi_types.h"
#include "store/store_info.h"
#include "store/store_readers.h"

EFI_STATUS GetNextVariableNameLocal(UINT64 *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid);
EFI_STATUS EnumerateStores(UINT64 *NameSize, CHAR16 *Name, EFI_GUID *Guid, UINT32 Count, VAR_STORE_INFO *Stores,
                           UINT32 *EnumStore, bool AtRuntime);
