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

// GetVariable inside one store: EFI_SUCCESS with the value in Data; EFI_BUFFER_TOO_SMALL with
// the needed size in DataSize; EFI_NOT_FOUND; EFI_ABORTED when the record has no readable data;
// EFI_INVALID_PARAMETER for a missing argument. Record, when given, receives the head record found.
EFI_STATUS ReadVariableInStore(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINT64 *DataSize,
                               VOID *Data, const VAR_STORE_INFO *Store, UINT8 **Record);
// Copies the latest value of the variable whose head record is Record, with the statuses of
// ReadVariableInStore (EFI_NOT_FOUND for a null or invalid Record). Attributes may be null.
EFI_STATUS CopyVariableData(UINT8 *Record, UINT64 NameSize, UINT32 *Attributes, UINT64 *DataSize, VOID *Data,
                            const VAR_STORE_INFO *Store);
// The live head record after Name/Guid (the first one for an empty Name) in Store, using the
// store's enumeration position as a hint. EFI_NOT_FOUND at the end (the position is cleared);
// EFI_INVALID_PARAMETER when Name/Guid is not a variable of Store (or not a runtime one at runtime).
EFI_STATUS FindNextVariable(const CHAR16 *Name, const EFI_GUID *Guid, VAR_STORE_INFO *Store, bool AtRuntime,
                            UINT8 **Record);
// Returns the name and GUID of Record, or of the next visible record when Record's name or GUID
// is unreadable, and remembers it as the enumeration position. EFI_BUFFER_TOO_SMALL with the
// needed size in NameSize; EFI_NOT_FOUND when no such record follows; EFI_INVALID_PARAMETER.
EFI_STATUS ReturnVariableName(UINT8 *Record, CHAR16 *Name, UINT64 *NameSize, EFI_GUID *Guid, VAR_STORE_INFO *Store,
                              bool AtRuntime);
// GetNextVariableName inside one store (boot-time view): FindNextVariable then ReturnVariableName.
EFI_STATUS NextVariableInStore(UINT64 *NameSize, CHAR16 *Name, EFI_GUID *Guid, VAR_STORE_INFO *Store);
