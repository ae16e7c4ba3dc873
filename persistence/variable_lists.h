// Name/GUID lists of variables that must survive a purge, a reset to defaults or an outside
// flash change. The name "*" alone stands for every name under the GUID; a list ends with a row
// whose name is absent.
#pragma once

#include "platform/uefi_types.h"

struct VARIABLE_LIST_ENTRY {
  const CHAR16 *Name;
  const EFI_GUID *Guid;
};

extern const VARIABLE_LIST_ENTRY PRESERVED_VARIABLES[];
extern const VARIABLE_LIST_ENTRY ESSENTIAL_VARIABLES[];

// Whether a row of List names Name/Guid (or "*" under Guid).
bool IsVariableInList(const VARIABLE_LIST_ENTRY *List, const CHAR16 *Name, const EFI_GUID *Guid);
// Whether PRESERVED_VARIABLES / ESSENTIAL_VARIABLES names the variable.
bool IsPreservedVariable(const CHAR16 *Name, const EFI_GUID *Guid);
bool IsEssentialVariable(const CHAR16 *Name, const EFI_GUID *Guid);
