// Reading a variable: the GetVariable service over all stores, and its cores.
#pragma once

#include "platform/uefi_types.h"
#include "store/store_info.h"
#include "store/store_readers.h"

EFI_STATUS GetVariableLocal(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                            UINT64 *DataSize, VOID *Data);
// FindVariable over all stores, for a variable the caller may see: after ExitBootServices only a
// runtime variable is found. False when there is none; the outputs are FindVariable's.
bool FindVisibleVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT64 *NameSize, UINT8 **Head, UINT8 **Last,
                         VAR_STORE_INFO **Store);
EFI_STATUS ReadVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                        UINT64 *DataSize, VOID *Data);
