// Reading inside one store: a variable's value and the variable after a given one. The services
// read over all stores on top of these; copies, rebuilds and the SMM side read one store with them.
#pragma once

#include "platform/uefi_types.h"
#include "store/store_info.h"

// The next live head record after Record, at runtime only among runtime variables; null at the end.
UINT8 *NextVisible(UINT8 *Record, const VAR_STORE_INFO *Store, bool AtRuntime);
// Size in bytes of a record's name as UTF-16 with its NUL, or 0 when the name has no terminator
// inside the record.
UINT64 MeasureName(const UINT8 *Record);

EFI_STATUS ReadVariableInStore(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINT64 *DataSize,
                               VOID *Data, const VAR_STORE_INFO *Store, UINT8 **Record);
EFI_STATUS CopyVariableData(UINT8 *Record, UINT64 NameSize, UINT32 *Attributes, UINT64 *DataSize, VOID *Data,
                            const VAR_STORE_INFO *Store);
EFI_STATUS FindNextVariable(const CHAR16 *Name, const EFI_GUID *Guid, VAR_STORE_INFO *Store, bool AtRuntime,
                            UINT8 **Record);
EFI_STATUS ReturnVariableName(UINT8 *Record, CHAR16 *Name, UINT64 *NameSize, EFI_GUID *Guid, VAR_STORE_INFO *Store,
                              bool AtRuntime);
EFI_STATUS NextVariableInStore(UINT64 *NameSize, CHAR16 *Name, EFI_GUID *Guid, VAR_STORE_INFO *Store);
