// Reading a variable: the GetVariable service over all stores, and its cores.
#pragma once

#include "platform/uefi_types.h"
#include "store/store_info.h"
#include "store/store_readers.h"

EFI_STATUS GetVariableLocal(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                            UINT64 *DataSize, VOID *Data);
// A variable found over all stores: its stored name's size, its head record, the last record of
// its chain and its store. The records belong to the store's image.
struct VISIBLE_VARIABLE {
  UINT64 NameSize;
  UINT8 *Head;
  UINT8 *Last;
  VAR_STORE_INFO *Store;
};

// FindVariable over all stores, for a variable the caller may see: after ExitBootServices only a
// runtime variable is found. False when there is none (Found is then not to be used).
bool FindVisibleVariable(const CHAR16 *Name, const EFI_GUID *Guid, VISIBLE_VARIABLE *Found);
// The attributes of a found variable into Attributes; EFI_SUCCESS (nothing written) when
// Attributes is null, else GetRecordAttributes' status.
EFI_STATUS GetVisibleAttributes(const VISIBLE_VARIABLE *Found, UINT32 *Attributes);
EFI_STATUS ReadVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                        UINT64 *DataSize, VOID *Data);
