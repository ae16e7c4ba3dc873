#include "services/get_next_variable_name.h"

#include "platform/driver_flags.h"
#include "services/hook_lists.h"
#include "store/store_readers.h"
#include "store/store_traversal.h"
#include "store/variable_record.h"

namespace {

bool HeldByEarlierStore(const UINT8 *Record, const VAR_STORE_INFO *Store, const VAR_STORE_INFO *Stores,
                        UINT32 Index) {
  for (UINT32 J = 0; J < Index; ++J) {
    for (UINT8 *R = FirstVariable(&Stores[J]); R != nullptr; R = NextVariable(R, &Stores[J])) {
      if (IsSameVariable(Record, Store, R, &Stores[J])) return true;
    }
  }
  return false;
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
                         &gStoreTable.EnumStore, gFlags.BootServicesEnded != 0);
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
