// Vetting of writes to authenticated variables: the authentication descriptor in front of the
// data is checked and stripped before the store writer builds the record.
#pragma once

#include "persistence/record_writers.h"
#include "platform/uefi_types.h"

EFI_STATUS ProcessAuthenticatedWrite(const CHAR16 *Name, const EFI_GUID *Guid, const UINT32 *Attributes,
                                     const VOID **Data, UINT64 *DataSize, const VOID *OldData, UINT64 OldDataSize,
                                     AUTH_VARIABLE_INFO *Info);
