// Attribute rules of the UEFI variables: the only attributes with which each global variable and
// each image security database may be written, the names made of a prefix and four hexadecimal
// digits (Boot####), and the name rule of the hardware error records (HwErrRec####).
#pragma once

#include "platform/uefi_types.h"

// One row: a name, or a pattern with "****" in place of four hexadecimal digits, and the only
// attributes (APPEND_WRITE left out) with which it may be written. A table ends with a row whose
// name is absent.
struct ATTRIBUTE_RULE {
  const CHAR16 *Name;
  UINT32 Attributes;
};

// Variables under EFI_GLOBAL_VARIABLE with fixed names, and those with patterned names.
extern const ATTRIBUTE_RULE GLOBAL_VARIABLE_RULES[];
extern const ATTRIBUTE_RULE GLOBAL_VARIABLE_PATTERNS[];
// The only names accepted under EFI_IMAGE_SECURITY_DATABASE_GUID.
extern const ATTRIBUTE_RULE IMAGE_SECURITY_DATABASE_RULES[];

// True when no row of Table has exactly this name (case-sensitive) and exactly these attributes.
bool FindAttributeRule(const ATTRIBUTE_RULE *Table, const CHAR16 *Name, UINT32 Attributes);
// True when a variable under EFI_GLOBAL_VARIABLE may not be written with Name and Attributes
// (APPEND_WRITE left out).
bool CheckGlobalVariableRules(const CHAR16 *Name, UINT32 Attributes);
// True when Name is "HwErrRec" followed by four hexadecimal digits of either case, and nothing else.
bool IsHardwareErrorRecordName(const CHAR16 *Name);
