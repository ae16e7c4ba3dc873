// Keep predicates: the questions a reset, a resynchronisation or a purge asks of each variable
// to decide whether it survives.
#pragma once

#include "platform/uefi_types.h"

typedef bool (*KEEP_CHECK)(const CHAR16 *Name, const EFI_GUID *Guid);

// Null-terminated lists of keep predicates.
extern const KEEP_CHECK RESET_KEEP_CHECKS[];
extern const KEEP_CHECK PURGE_KEEP_CHECKS[];

// True when one predicate of List holds for the variable.
bool AnyCheckHolds(const KEEP_CHECK *List, const CHAR16 *Name, const EFI_GUID *Guid);
