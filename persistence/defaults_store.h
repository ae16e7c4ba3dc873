// Defaults stores: the "StdDefaults" and "MfgDefaults" variables hold complete store images of
// factory values; opened as read-only stores they answer reads of variables never written.
#pragma once

#include "platform/uefi_types.h"
#include "store/store_info.h"

// 4599D26F-1A11-49B8-B91F-858745CFF824
extern const EFI_GUID DEFAULTS_VARIABLE_GUID;

struct RESET_FILTER_CONTEXT {
  VAR_STORE_INFO *DefaultsStore;
  UINT32 Flags;
};

bool IsDefaultsVariable(const CHAR16 *Name, const EFI_GUID *Guid);
VAR_STORE_INFO *OpenDefaultsStore(const CHAR16 *Name, VAR_STORE_INFO *Parent, VAR_STORE_INFO *Store);
void BuildStoreTable(VAR_STORE_INFO *NvStore);
void BindDefaultsStores();
bool HasDefault(const CHAR16 *Name, const EFI_GUID *Guid);
bool ResetFilter(const RESET_FILTER_CONTEXT *Context, const CHAR16 *Name, const EFI_GUID *Guid);
// Which defaults variable each table entry was opened from (indexed like the table's Stores), so
// that it can be opened again after the non-volatile image has changed.
struct DEFAULTS_STATE {
  UINT8 Source[VAR_STORE_TABLE_CAPACITY];
};

// The defaults binding in the driver state.
extern DEFAULTS_STATE &gDefaults;
