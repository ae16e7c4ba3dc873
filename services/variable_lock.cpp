#include "services/variable_lock.h"

#include <string.h>

#include "platform/driver_flags.h"
#include "store/le_bytes.h"

namespace {

// Entry holds Length bytes. Its name matches only when it ends inside the entry.
bool EntryMatches(const UINT8 *Entry, UINT64 Length, const CHAR16 *Name, const EFI_GUID *Guid) {
  if (!GuidBytesEqual(Entry + VARIABLE_LOCK_ENTRY_OFFSET_GUID, Guid)) return false;
  UINT64 Chars = 0;
  for (UINT64 At = VARIABLE_LOCK_ENTRY_OFFSET_NAME; At + sizeof(CHAR16) <= Length; At += sizeof(CHAR16)) {
    CHAR16 Stored = ReadChar16(Entry + At);
    if (Stored != Name[Chars]) return false;
    if (Stored == 0) return true;
    ++Chars;
  }
  return false;
}

}  // namespace

EFI_STATUS CheckVariableLock(const CHAR16 *Name, const EFI_GUID *Guid) {
  const VARIABLE_LOCK_LIST *List = gLockList.List;
  if (List == nullptr || !gFlags.LockingEnabled || Name == nullptr || Guid == nullptr) return EFI_SUCCESS;
  UINT64 Size = gLockList.Size;
  if (Size < sizeof(VARIABLE_LOCK_LIST)) return EFI_SUCCESS;
  const UINT8 *Base = reinterpret_cast<const UINT8 *>(List);
  UINT64 Offset = sizeof(VARIABLE_LOCK_LIST);
  for (UINT64 Index = 0; Index < List->Count; ++Index) {
    UINT64 Left = Size - Offset;
    if (Left < VARIABLE_LOCK_ENTRY_MIN_SIZE) break;
    UINT64 Length = ReadU64(Base + Offset + VARIABLE_LOCK_ENTRY_OFFSET_LENGTH);
    // An entry shorter than its fixed fields, or one that runs past the list, cannot be read;
    // nothing after it can be found either.
    if (Length < VARIABLE_LOCK_ENTRY_MIN_SIZE || Length > Left) break;
    if (EntryMatches(Base + Offset, Length, Name, Guid)) return EFI_WRITE_PROTECTED;
    Offset += Length;
  }
  return EFI_SUCCESS;
}
