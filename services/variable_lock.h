// The variable lock list: an optional list, provided by the platform, of variables that become
// read-only once locking is enabled at the ready-to-lock point. The driver only reads it.
//
// Layout, from the list's start:
//   0   8  pointer (converted at the virtual address change together with the list pointer)
//   8   8  not used by the driver
//   16  8  Count: number of entries
//   24  …  Count entries, each:
//            0   8   EntryLength: bytes from this entry to the next
//            8   16  vendor GUID
//            24  …   name, UTF-16, NUL-terminated
// Entries are packed: they are read byte by byte, never through a structure.
#pragma once

#include "platform/uefi_types.h"

struct VARIABLE_LOCK_LIST {
  VOID *Pointer;
  UINT64 Reserved;
  UINT64 Count;
  // Count entries follow.
};
static_assert(sizeof(VARIABLE_LOCK_LIST) == 24, "the entries begin at offset 24");

#define VARIABLE_LOCK_ENTRY_OFFSET_LENGTH 0u
#define VARIABLE_LOCK_ENTRY_OFFSET_GUID 8u
#define VARIABLE_LOCK_ENTRY_OFFSET_NAME 24u
// Length, GUID and an empty name's terminator.
#define VARIABLE_LOCK_ENTRY_MIN_SIZE 26u

// The list, or none, and the number of bytes readable from its start (header and entries). The
// walk never reads past that bound: an entry that does not fit ends it.
struct LOCK_LIST_STATE {
  VARIABLE_LOCK_LIST *List;
  UINT64 Size;
};

// The lock list in the driver state.
extern LOCK_LIST_STATE &gLockList;

// EFI_WRITE_PROTECTED when locking is enabled and the list holds an entry with this GUID and
// this whole name; EFI_SUCCESS otherwise.
EFI_STATUS CheckVariableLock(const CHAR16 *Name, const EFI_GUID *Guid);
