// Writing variables: the SetVariable dispatch through the checks and the hook lists, and the
// store writer that creates, updates and deletes records, compacting the store when it is full.
#pragma once

#include "platform/uefi_types.h"

EFI_STATUS DispatchSetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINT64 DataSize,
                               const VOID *Data);
EFI_STATUS WriteVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINT64 DataSize,
                         const VOID *Data);
