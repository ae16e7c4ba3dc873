// Variable names as callers pass them: NUL-terminated UCS-2 strings in memory, compared exactly
// (case-sensitive). Names stored in images are read through the record helpers instead.
#pragma once

#include "platform/uefi_types.h"

// Whether A and B hold the same characters up to and including their NUL.
bool NamesEqual(const CHAR16 *A, const CHAR16 *B);
// Number of characters before the NUL.
UINT64 NameLength(const CHAR16 *Name);
