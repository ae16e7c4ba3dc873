// OruPeiVarStr: the variables the earlier boot phase reported using, one record per name/GUID,
// collected from its HOBs at start-up.
#pragma once

#include "platform/uefi_types.h"

// 9F7D5E81-252A-40E3-9106-D345255008BC: the GUID-extension HOBs that each carry one record.
extern const EFI_GUID PEI_VARIABLE_NAME_HOB_GUID;

#define PEI_VARIABLE_NAMES_MAX 32768u
#define PEI_VARIABLE_NAME_RECORD_HEADER 18u

void CollectPeiVariableNames();
