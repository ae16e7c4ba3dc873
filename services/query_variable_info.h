// QueryVariableInfo: the size of a store, the space a compaction would leave free, and the
// largest variable that fits.
#pragma once

#include "platform/uefi_types.h"

EFI_STATUS QueryVariableInfoLocal(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                  UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize);
