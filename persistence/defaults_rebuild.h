// Rebuilding the non-volatile store from its defaults: the defaults variables come from the store
// itself or from the defaults file of a firmware volume, and every other variable returns to its
// default unless the configuration keeps it.
#pragma once

#include "platform/uefi_types.h"
#include "store/store_info.h"

// 9221315B-30BB-46B5-813E-1B1BF4712BD3: the firmware file whose raw section holds the defaults.
extern const EFI_GUID DEFAULTS_FILE_GUID;

// Rebuilds Store: the defaults variables (from the firmware file when FromFirmware) and the
// variables ResetFilter keeps, committed only when that changes the store. EFI_SUCCESS, or the
// error of the scratch copy, of reading the firmware file, of the copy or of CommitStore.
EFI_STATUS RebuildWithDefaults(VAR_STORE_INFO *Store, bool FromFirmware, UINT32 Flags);
