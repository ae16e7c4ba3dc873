// Vetting of writes to authenticated variables. The store writer calls ProcessAuthenticatedWrite
// for each write after it has found the existing variable: the authentication descriptor in front
// of the data is checked (timestamp or count, signature against the key that governs the
// variable), key data is checked as signature lists and freed of signatures already stored on an
// append, and the descriptor is stripped so that only the payload is stored.
#pragma once

#include "persistence/record_writers.h"
#include "platform/uefi_types.h"

// Data and DataSize may move past the descriptor and shrink; Info may hold a new count or
// timestamp and digest, which the writer stores with the new record. OldData (OldDataSize bytes)
// is the existing variable's value, null when it does not exist. Returns EFI_SUCCESS to go on;
// EFI_ALREADY_STARTED when there is nothing new to store; EFI_SECURITY_VIOLATION for descriptor,
// timestamp, count or signature problems and authenticated variables rewritten with other
// non-zero attributes; EFI_INVALID_PARAMETER for a key variable without NON_VOLATILE or written
// count-based, and for malformed key data; EFI_UNSUPPORTED for AUTHENTICATED_WRITE_ACCESS or
// when the signature service is not located; EFI_OUT_OF_RESOURCES for an append to key data
// without the driver's append buffer.
EFI_STATUS ProcessAuthenticatedWrite(const CHAR16 *Name, const EFI_GUID *Guid, const UINT32 *Attributes,
                                     const VOID **Data, UINT64 *DataSize, const VOID *OldData, UINT64 OldDataSize,
                                     AUTH_VARIABLE_INFO *Info);
