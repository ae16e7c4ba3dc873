#include "services/get_next_variable_name.h"

#include <string.h>

#include "driver/driver_flags.h"
#include "services/hook_lists.h"
#include "store/le_bytes.h"
#include "store/store_traversal.h"
#include "store/variable_record.h"

namespace {

bool IsRuntimeRecord(const UINT8 *Record) { return (RecordFlags(Record) & RECORD_RUNTIME) != 0; }

// The next live head record after Record, at runtime only among runtime variables.
UINT8 *NextVisible(UINT8 *Record, const VAR_STORE_INFO *Store, bool AtRuntime) {
  do {
    Record = NextVariable(Record, Store);
  } while (Record != nullptr && AtRuntime && !IsRuntimeRecord(Record));
  return Record;
}

bool HeldByEarlierStore(const UINT8 *Record, const VAR_STORE_INFO *Store, const VAR_STORE_INFO *Stores,
                        UINT32 Index) {
  for (UINT32 J = 0; J < Index; ++J) {
    for (UINT8 *R = FirstVariable(&Stores[J]); R != nullptr; R = NextVariable(R, &Stores[J])) {
      if (IsSameVariable(Record, Store, R, &Stores[J])) return true;
    }
  }
  return false;
}

// Size in bytes of a record's name as UTF-16 with its NUL, or 0 when the name has no
// terminator inside the record.
UINT64 MeasureName(const UINT8 *Record) {
  bool Narrow = (RecordFlags(Record) & RECORD_NARROW_NAME) != 0;
  UINT32 Unit = Narrow ? 1 : 2;
  UINT32 Offset = RecordNameOffset(Record);
  UINT32 Size = RecordSize(Record);
  for (UINT32 At = Offset, Chars = 0; At + Unit <= Size; At += Unit, ++Chars) {
    UINT16 C = Narrow ? Record[At] : ReadU16(Record + At);
    if (C == 0) return 2ull * (Chars + 1);
  }
  return 0;
}

// Whether ReturnVariableName can hand the record out: a non-empty name with its terminator
// inside the record, and a GUID the record can supply.
bool CanBeNamed(const UINT8 *Record, const VAR_STORE_INFO *Store) {
  return MeasureName(Record) > sizeof(CHAR16) && GetRecordGuid(Record, Store) != nullptr;
}

}  // namespace

EFI_STATUS GetNextVariableNameLocal(UINT64 *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid) {
  if (VariableNameSize == nullptr || VariableName == nullptr || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  // The name, NUL included, must lie inside the caller's buffer; only the buffer is read.
  UINT64 Chars = *VariableNameSize / sizeof(CHAR16);
  bool Terminated = false;
  for (UINT64 I = 0; I < Chars && !Terminated; ++I) Terminated = VariableName[I] == 0;
  if (!Terminated) return EFI_INVALID_PARAMETER;
  CHAR16 First = VariableName[0];
  for (const GET_NEXT_VARIABLE_NAME_HOOK *Hook = GET_NEXT_VARIABLE_NAME_HOOKS; *Hook != nullptr; ++Hook) {
    EFI_STATUS Status = (*Hook)(VariableNameSize, VariableName, VendorGuid);
    if (Status == EFI_NOT_FOUND) {
      VariableName[0] = 0;
      continue;
    }
    if (Status == EFI_SUCCESS) return Status;
    VariableName[0] = First;
    if (Status != EFI_UNSUPPORTED) return Status;
  }
  return EnumerateStores(VariableNameSize, VariableName, VendorGuid, gStoreTable.Count, gStoreTable.Stores,
                         &gStoreTable.EnumStore, BootServicesEnded != 0);
}

EFI_STATUS EnumerateStores(UINT64 *NameSize, CHAR16 *Name, EFI_GUID *Guid, UINT32 Count, VAR_STORE_INFO *Stores,
                           UINT32 *EnumStore, bool AtRuntime) {
  if (NameSize == nullptr || Name == nullptr || Guid == nullptr || EnumStore == nullptr) return EFI_INVALID_PARAMETER;
  CHAR16 First = Name[0];
  if (First == 0) *EnumStore = 0;
  UINT32 I = *EnumStore;
  EFI_STATUS Status = EFI_INVALID_PARAMETER;
  if (I >= Count) {
    *EnumStore = 0;
    return Status;
  }
  for (;;) {
    VAR_STORE_INFO *Store = &Stores[I];
    UINT8 *Record = nullptr;
    Status = FindNextVariable(Name, Guid, Store, AtRuntime, &Record);
    if (Status == EFI_SUCCESS && (Store->StoreFlags & STORE_HIDE_REPEATS) != 0) {
      // Records that cannot be named are passed over here, under the same filter: were
      // ReturnVariableName to move past them, the variable it lands on would escape the filter.
      while (Record != nullptr && (!CanBeNamed(Record, Store) || HeldByEarlierStore(Record, Store, Stores, I))) {
        Record = NextVisible(Record, Store, AtRuntime);
      }
      if (Record == nullptr) {
        Store->EnumPosition = nullptr;
        Status = EFI_NOT_FOUND;
      }
    }
    if (Status == EFI_SUCCESS) {
      Status = ReturnVariableName(Record, Name, NameSize, Guid, Store, AtRuntime);
      if (Status != EFI_NOT_FOUND) break;
      Store->EnumPosition = nullptr;
    }
    if (Status == EFI_NOT_FOUND) {
      // This store has nothing further: the next one is searched from its first variable.
      Name[0] = 0;
    } else if (I != 0 && I == *EnumStore) {
      // The given name is not where the last call stopped: search it from the first store.
      *EnumStore = 0;
      I = 0;
      continue;
    }
    if (++I >= Count) {
      *EnumStore = 0;
      return Status;
    }
  }
  *EnumStore = I;
  if (EFI_ERROR(Status)) Name[0] = First;
  return Status;
}

EFI_STATUS FindNextVariable(const CHAR16 *Name, const EFI_GUID *Guid, VAR_STORE_INFO *Store, bool AtRuntime,
                            UINT8 **Record) {
  if (Guid == nullptr || Name == nullptr || Store == nullptr || Record == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 *Next;
  if (Name[0] != 0) {
    UINT8 *Current = Store->EnumPosition;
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
  while (Needed <= sizeof(CHAR16) || RecordGuid == nullptr) {
    Record = NextVisible(Record, Store, AtRuntime);
    if (Record == nullptr) return EFI_NOT_FOUND;
    Needed = MeasureName(Record);
    RecordGuid = GetRecordGuid(Record, Store);
  }
  UINT64 Room = *NameSize;
  *NameSize = Needed;
  if (Room < Needed) return EFI_BUFFER_TOO_SMALL;
  bool Narrow = (RecordFlags(Record) & RECORD_NARROW_NAME) != 0;
  const UINT8 *Stored = Record + RecordNameOffset(Record);
  UINT64 Chars = Needed / 2;
  for (UINT64 I = 0; I < Chars; ++I) Name[I] = Narrow ? static_cast<CHAR16>(Stored[I]) : ReadChar16(Stored + 2 * I);
  memcpy(Guid, RecordGuid, sizeof(EFI_GUID));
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
