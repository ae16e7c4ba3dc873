// Reading a variable: the GetVariable service over all stores, and its cores.
#pragma once

#include "platform/uefi_types.h"
#include "store/store_info.h"
#include "store/store_readers.h"

EFI_STATUS GetVariableLocal(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                            UINT64 *DataSize, VOID *Data);
EFI_STATUS ReadVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                        UINT64 *DataSize, VOID *Data);
