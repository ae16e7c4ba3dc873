/*
 * Reads and enumerates the variables of one store straight from its records, without the lookup
 * cache. A read goes from name to head record to data; an enumeration step goes from the current
 * record to the next live one, whose name and GUID are then copied out. The two halves of that
 * step share Store->EnumPosition, which is set only once a name has been returned in full, so a
 * call that failed for lack of room can be repeated with the same name.
 */
#include "store/store_readers.h"

#include <string.h>

#include "store/le_bytes.h"
#include "store/store_traversal.h"
#include "store/variable_record.h"

namespace {

bool IsRuntimeRecord(const UINT8 *Record) { return (RecordFlags(Record) & RECORD_RUNTIME) != 0; }

}  // namespace

UINT8 *NextVisible(UINT8 *Record, const VAR_STORE_INFO *Store, bool AtRuntime) {
  do {
    Record = NextVariable(Record, Store);
  } while (Record != nullptr && AtRuntime && !IsRuntimeRecord(Record));
  return Record;
}

UINT64 MeasureName(const UINT8 *Record) {
  bool Narrow = (RecordFlags(Record) & RECORD_NARROW_NAME) != 0;
  UINT32 Unit = Narrow ? 1 : 2;
  UINT32 Offset = RecordNameOffset(Record);
  UINT32 Size = RecordSize(Record);
  // Chars counts the characters before the NUL, whatever their stored width: "AB" in 8-bit form
  // ends at Chars = 2 and measures 2 * (2 + 1) = 6 bytes.
  for (UINT32 At = Offset, Chars = 0; At + Unit <= Size; At += Unit, ++Chars) {
    UINT16 C = Narrow ? Record[At] : ReadU16(Record + At);
    if (C == 0) return 2ull * (Chars + 1);
  }
  return 0;
}

EFI_STATUS CopyVariableData(UINT8 *Record, UINT64 NameSize, UINT32 *Attributes, UINT64 *DataSize, VOID *Data,
                            const VAR_STORE_INFO *Store) {
  if (Record == nullptr || !IsValidRecord(Record, Store)) return EFI_NOT_FOUND;
  // Filled in before the size check, so a caller whose buffer is too small still gets the
  // attributes.
  if (Attributes != nullptr) GetRecordAttributes(Record, Store, Attributes);
  UINT64 Size = 0;
  UINT8 *Source = GetRecordData(Record, NameSize, &Size, Store);
  if (Source == nullptr) return EFI_ABORTED;
  // The caller's room must be saved before the needed size replaces it. With *DataSize 0 and an
  // 8-byte value, the call returns EFI_BUFFER_TOO_SMALL and leaves 8 in *DataSize.
  UINT64 Room = *DataSize;
  *DataSize = Size;
  if (Room < Size) return EFI_BUFFER_TOO_SMALL;
  if (Size != 0) memcpy(Data, Source, Size);
  return EFI_SUCCESS;
}

EFI_STATUS ReadVariableInStore(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINT64 *DataSize,
                               VOID *Data, const VAR_STORE_INFO *Store, UINT8 **Record) {
  if (Guid == nullptr || DataSize == nullptr || (Data == nullptr && *DataSize != 0)) return EFI_INVALID_PARAMETER;
  if (Name == nullptr || Store == nullptr) return EFI_INVALID_PARAMETER;
  UINT64 NameSize = 0;
  UINT8 *Found = FindVariableInStore(Name, Guid, &NameSize, Store);
  if (Record != nullptr && Found != nullptr) *Record = Found;
  return CopyVariableData(Found, NameSize, Attributes, DataSize, Data, Store);
}

EFI_STATUS FindNextVariable(const CHAR16 *Name, const EFI_GUID *Guid, VAR_STORE_INFO *Store, bool AtRuntime,
                            UINT8 **Record) {
  if (Guid == nullptr || Name == nullptr || Store == nullptr || Record == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 *Next;
  if (Name[0] != 0) {
    UINT8 *Current = Store->EnumPosition;
    // The range test comes first because the hint may be stale and must not be read outside the
    // records. Besides saving a scan, the hint keeps duplicates from looping: with records A, B,
    // A, C, a scan for the second A would find the first and return B again.
    bool HintUsable = Current != nullptr && Current >= Store->Image && Current < Store->FreePointer &&
                      IsValidRecord(Current, Store) && MatchRecord(Current, Name, Guid, nullptr, Store);
    if (!HintUsable) Current = FindVariableInStore(Name, Guid, nullptr, Store);
    if (Current == nullptr) return EFI_INVALID_PARAMETER;
    if (AtRuntime && !IsRuntimeRecord(Current)) return EFI_INVALID_PARAMETER;
    Next = NextVariable(Current, Store);
  } else {
    Next = FirstVariable(Store);
  }
  while (AtRuntime && Next != nullptr && !IsRuntimeRecord(Next)) Next = NextVariable(Next, Store);
  if (Next == nullptr) {
    Store->EnumPosition = nullptr;
    return EFI_NOT_FOUND;
  }
  *Record = Next;
  return EFI_SUCCESS;
}

EFI_STATUS ReturnVariableName(UINT8 *Record, CHAR16 *Name, UINT64 *NameSize, EFI_GUID *Guid, VAR_STORE_INFO *Store,
                              bool AtRuntime) {
  if (Record == nullptr || Name == nullptr || NameSize == nullptr || Guid == nullptr || Store == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A record whose name runs out of the record, or whose GUID slot lies outside the image,
  // cannot be named; nor can an empty name, which a caller passes back to mean "from the first
  // variable" and which would start the enumeration over. The next variable is offered instead.
  UINT64 Needed = MeasureName(Record);
  const UINT8 *RecordGuid = GetRecordGuid(Record, Store);
  // An unterminated name measures 0 and an empty one 2, so this one comparison rejects both.
  while (Needed <= sizeof(CHAR16) || RecordGuid == nullptr) {
    Record = NextVisible(Record, Store, AtRuntime);
    if (Record == nullptr) return EFI_NOT_FOUND;
    Needed = MeasureName(Record);
    RecordGuid = GetRecordGuid(Record, Store);
  }
  UINT64 Room = *NameSize;
  *NameSize = Needed;
  // Name, Guid and EnumPosition are still untouched here, so the caller's previous name remains
  // valid for the retry.
  if (Room < Needed) return EFI_BUFFER_TOO_SMALL;
  bool Narrow = (RecordFlags(Record) & RECORD_NARROW_NAME) != 0;
  const UINT8 *Stored = Record + RecordNameOffset(Record);
  UINT64 Chars = Needed / 2;
  // Chars includes the NUL, so the copy ends the string itself.
  for (UINT64 I = 0; I < Chars; ++I) Name[I] = Narrow ? static_cast<CHAR16>(Stored[I]) : ReadChar16(Stored + 2 * I);
  ReadGuid(RecordGuid, Guid);
  Store->EnumPosition = Record;
  return EFI_SUCCESS;
}

EFI_STATUS NextVariableInStore(UINT64 *NameSize, CHAR16 *Name, EFI_GUID *Guid, VAR_STORE_INFO *Store) {
  if (Name == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 *Record = nullptr;
  EFI_STATUS Status = FindNextVariable(Name, Guid, Store, false, &Record);
  if (EFI_ERROR(Status)) return Status;
  return ReturnVariableName(Record, Name, NameSize, Guid, Store, false);
}
