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

// Whether Name/Guid is "StdDefaults" or "MfgDefaults" under DEFAULTS_VARIABLE_GUID.
bool IsDefaultsVariable(const CHAR16 *Name, const EFI_GUID *Guid);
// Opens the value of the defaults variable Name in Parent as a read-only store in Store (the image
// stays Parent's); Store, or null when Parent holds no readable such variable.
VAR_STORE_INFO *OpenDefaultsStore(const CHAR16 *Name, VAR_STORE_INFO *Parent, VAR_STORE_INFO *Store);
// Fills the table with NvStore and the defaults stores opened from it, in the order the table's
// flags ask for, and finds the non-volatile store's end.
void BuildStoreTable(VAR_STORE_INFO *NvStore);
// Reopens every defaults store that lies in the non-volatile image after it changed; one whose
// variable is gone becomes an empty store in its place.
void BindDefaultsStores();
// Whether a defaults store of the table holds Name/Guid (true for the defaults variables themselves).
bool HasDefault(const CHAR16 *Name, const EFI_GUID *Guid);
// Copy filter of a rebuild from defaults: whether a variable is carried over. Never a defaults
// variable; all others without a context; with one, those without a default (RESET_KEEP_WITHOUT_DEFAULT)
// and those the reset keep-checks hold for (RESET_KEEP_PRESERVED).
bool ResetFilter(const RESET_FILTER_CONTEXT *Context, const CHAR16 *Name, const EFI_GUID *Guid);
// Which defaults variable each table entry was opened from (indexed like the table's Stores), so
// that it can be opened again after the non-volatile image has changed.
struct DEFAULTS_STATE {
  UINT8 Source[VAR_STORE_TABLE_CAPACITY];
};

// The defaults binding in the driver state.
extern DEFAULTS_STATE &gDefaults;
