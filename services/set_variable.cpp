/*
 * Carries out a variable write from the request down to the store. The dispatcher runs the checks,
 * the lock list and the hooks, and calls the writer when no hook took the request. The writer
 * locates the variable into a WRITE_TARGET, lets the authenticated-write step adjust the request,
 * then deletes, appends a new record, or appends a data record to the existing chain. If the store
 * is not clean or has no room, the write goes through a compacted copy instead. The target's
 * pointers lead into the store images, so they hold only while those stay as located.
 */
#include "services/set_variable.h"

#include <string.h>

#include "persistence/defaults_store.h"
#include "persistence/keep_checks.h"
#include "persistence/record_writers.h"
#include "persistence/scratch_pool.h"
#include "persistence/store_reclaim.h"
#include "persistence/variable_lists.h"
#include "platform/driver_flags.h"
#include "secureboot/authenticated_write.h"
#include "services/hook_lists.h"
#include "services/set_variable_checks.h"
#include "store/name_cache.h"
#include "store/store_traversal.h"
#include "store/variable_record.h"

namespace {

// Limits for the purge when a variable is on neither list: below 1024 bytes a value qualifies by
// size alone; from there on growth counts, so 2000 bytes replaced by 2400 qualify (400 more), by
// 2600 do not.
constexpr UINT64 kPurgeSize = 1024;
constexpr UINT64 kPurgeGrowth = 512;

// What the writer knows of the variable before it writes.
struct WRITE_TARGET {
  bool Found;
  UINT64 NameSize;
  UINT8 *Head;
  VAR_STORE_INFO *Store;
  // The W fields describe the record that this write can replace; WHead is null when only a
  // defaults store holds the variable, or none does.
  UINT8 *WHead;
  UINT8 *WLast;
  VAR_STORE_INFO *WStore;
  UINT64 WNameSize;
  // The value now in force, inside a store image; null with CurrentSize 0 when there is none.
  const UINT8 *Current;
  UINT64 CurrentSize;
  AUTH_VARIABLE_INFO Info;
  VAR_STORE_INFO *Write;
};

EFI_STATUS Locate(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, WRITE_TARGET *T) {
  memset(T, 0, sizeof(*T));
  UINT8 *Last = nullptr;
  T->Found = FindVariable(Name, Guid, &T->NameSize, &T->Head, &Last, &T->Store, &T->WHead, &T->WLast, &T->WStore);
  VAR_STORE_INFO *Target = (Attributes & EFI_VARIABLE_NON_VOLATILE) ? gStoreTable.NvStore : gStoreTable.VolatileStore;
  if (T->Found && T->WHead != nullptr) {
    if (gFlags.BootServicesEnded && (RecordFlags(T->WHead) & RECORD_RUNTIME) == 0) return EFI_INVALID_PARAMETER;
    // Without boot-service access the request is a deletion, which may reach the variable in
    // either store.
    if ((Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) && T->WStore != Target) return EFI_INVALID_PARAMETER;
    // NameSize belongs to Head, possibly a different record, so the name is measured again in
    // WHead for GetRecordData.
    MatchRecord(T->WHead, Name, Guid, &T->WNameSize, T->WStore);
    // The lookup reported the chain's last record: the chain is not walked again from its head.
    GetAuthInfo(T->WHead, T->WStore, &T->Info, T->WLast);
    T->Current = GetRecordData(T->WLast != nullptr ? T->WLast : T->WHead, T->WNameSize, &T->CurrentSize, T->WStore);
    T->Write = T->WStore;
  } else if (T->Found) {
    if ((Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) && !(Attributes & EFI_VARIABLE_NON_VOLATILE)) {
      return EFI_INVALID_PARAMETER;
    }
    GetAuthInfo(T->Head, T->Store, &T->Info, Last);
    T->Current = GetRecordData(Last != nullptr ? Last : T->Head, T->NameSize, &T->CurrentSize, T->Store);
    T->Write = Target;
  } else {
    T->Write = Target;
  }
  if (T->Current == nullptr) T->CurrentSize = 0;
  return T->Write != nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

UINT64 NameBytes(const CHAR16 *Name) {
  UINT64 N = 0;
  while (Name[N] != 0) ++N;
  return (N + 1) * sizeof(CHAR16);
}

EFI_STATUS Delete(const CHAR16 *Name, const EFI_GUID *Guid, bool IsDefaults, const WRITE_TARGET *T) {
  if (T->WHead == nullptr) return EFI_NOT_FOUND;
  if (gFlags.BootServicesEnded && T->WStore != gStoreTable.NvStore) return EFI_INVALID_PARAMETER;
  if (IsDefaults) return EFI_WRITE_PROTECTED;
  VAR_STORE_INTERFACE *If = T->WStore->Interface;
  if (If == nullptr) return EFI_UNSUPPORTED;
  UINT8 *FlagsByte = T->WHead + RECORD_OFFSET_FLAGS;
  // Deleting clears one bit in the head's flags; the record's bytes stay in the store.
  UINT8 Cleared = static_cast<UINT8>(*FlagsByte & ~RECORD_VALID);
  if (!If->BeginWrite(If, T->WStore->Image, T->WStore->ImageSize)) return EFI_DEVICE_ERROR;
  bool Ok = If->WriteRange(If, FlagsByte, 1, &Cleared);
  If->EndWrite(If, T->WStore->Image, T->WStore->ImageSize);
  if (!Ok) return EFI_DEVICE_ERROR;
  // If the lookup answered from another store, the cache entry is not this record's and stays.
  if (T->Store == T->WStore) CacheDeleteVariable(Name, Guid, T->WStore);
  return EFI_SUCCESS;
}

// Whether the purge may be tried for a value of Size bytes that replaces one of CurrentSize.
bool MayPurge(const CHAR16 *Name, const EFI_GUID *Guid, UINT64 Size, UINT64 CurrentSize) {
  if (IsVariableInList(PRESERVED_VARIABLES, Name, Guid) || IsVariableInList(ESSENTIAL_VARIABLES, Name, Guid)) {
    return true;
  }
  return Size < kPurgeSize || Size - CurrentSize < kPurgeGrowth;
}

// Compacts the store with the variable's old chain left out, writes the new record into the
// copy and commits it. The old head is hidden only while the store is copied: the copy is
// all that the commit reads, so the image is never poked once its rewrite has begun.
EFI_STATUS Reclaim(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINT64 Size, const VOID *Data,
                   WRITE_TARGET *T, EFI_STATUS FailedWrite) {
  VAR_STORE_INFO *Store = T->Write;
  bool Append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  UINT8 *Hidden = T->WHead != nullptr ? T->WHead + RECORD_OFFSET_FLAGS : nullptr;
  // The first attempt compacts without a filter; the second, made only if the record did not fit
  // and MayPurge agrees, also applies the purge's keep checks.
  for (int Attempt = 0; Attempt < 2; ++Attempt) {
    bool Purge = Attempt == 1;
    VAR_STORE_INFO Copy;
    UINT8 Saved = Hidden != nullptr ? *Hidden : 0;
    if (Hidden != nullptr) *Hidden = static_cast<UINT8>(Saved & ~RECORD_VALID);
    EFI_STATUS Status = CompactStore(Store, Purge ? KeepListFilter : nullptr, Purge ? PURGE_KEEP_CHECKS : nullptr,
                                     &Copy, Purge ? PURGE_CALLBACKS : nullptr);
    // Put back before the status is tested, so no path leaves the old head hidden.
    if (Hidden != nullptr) *Hidden = Saved;
    if (EFI_ERROR(Status)) {
      SyncStoreWithFlash(Store);
      // FailedWrite is EFI_SUCCESS when no direct write was tried; then the compaction's own error
      // is reported.
      return FailedWrite != EFI_SUCCESS ? FailedWrite : Status;
    }
    // The copy lacks the old chain, so an append hands over the old value too. T->Current points
    // into a store image, which is why this must come before the commit.
    Status = AppendRecord(Name, Guid, Attributes, Size, Data, &Copy, nullptr, &T->Info, Append ? T->Current : nullptr,
                          Append ? T->CurrentSize : 0);
    if (Status != EFI_OUT_OF_RESOURCES) {
      if (!EFI_ERROR(Status)) {
        Status = CommitStore(Store, &Copy, Store->Interface);
        // A commit that failed after an area was rewritten in place may leave records that only
        // the copy still holds; one more commit from the copy is made before the copy goes.
        if (EFI_ERROR(Status) && Status != EFI_UNSUPPORTED) Status = CommitStore(Store, &Copy, Store->Interface);
      }
      ReleaseScratch(Copy.Image);
      if (Status == EFI_RECORD_TOO_LARGE) Status = EFI_OUT_OF_RESOURCES;
      if (EFI_ERROR(Status)) SyncStoreWithFlash(Store);
      return Status;
    }
    ReleaseScratch(Copy.Image);
    if (Purge || !MayPurge(Name, Guid, Size, T->CurrentSize)) break;
  }
  SyncStoreWithFlash(Store);
  return EFI_OUT_OF_RESOURCES;
}

}  // namespace

EFI_STATUS DispatchSetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINT64 DataSize,
                               const VOID *Data) {
  EFI_STATUS Status = CheckSetVariableParameters(Name, Guid, Attributes, DataSize, Data);
  if (EFI_ERROR(Status)) return Status;
  Status = CheckVariableLock(Name, Guid);
  if (EFI_ERROR(Status)) return Status;
  Status = EFI_UNSUPPORTED;
  // Any status but EFI_UNSUPPORTED, EFI_SUCCESS included, ends the request without the writer.
  for (const PRE_SET_VARIABLE_HOOK *Hook = PRE_SET_VARIABLE_HOOKS; *Hook != nullptr && Status == EFI_UNSUPPORTED;
       ++Hook) {
    Status = (*Hook)(Name, Guid, Attributes, DataSize, Data);
  }
  if (Status == EFI_UNSUPPORTED) Status = WriteVariable(Name, Guid, Attributes, DataSize, Data);
  for (const POST_SET_VARIABLE_HOOK *Hook = POST_SET_VARIABLE_HOOKS; *Hook != nullptr; ++Hook) {
    // A post-write hook's status only stops the loop; the caller still gets Status.
    if ((*Hook)(Name, Guid, Attributes, DataSize, Data, Status) != EFI_UNSUPPORTED) break;
  }
  return Status;
}

EFI_STATUS WriteVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINT64 DataSize,
                         const VOID *Data) {
  if (DataSize > VARIABLE_DATA_MAX_SIZE) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = CheckSetVariableParameters(Name, Guid, Attributes, DataSize, Data);
  if (EFI_ERROR(Status)) return Status;
  Status = CheckVariableLock(Name, Guid);
  if (EFI_ERROR(Status)) return Status;

  WRITE_TARGET T;
  // A sync that returns a non-error status other than EFI_SUCCESS is taken to make the located
  // pointers stale, so the lookup is made once more; a second such result gives up.
  for (int Pass = 0;; ++Pass) {
    Status = Locate(Name, Guid, Attributes, &T);
    if (EFI_ERROR(Status)) return Status;
    Status = SyncStoreWithFlash(T.Write);
    if (EFI_ERROR(Status)) return Status;
    if (Status == EFI_SUCCESS) break;
    if (Pass == 1) return EFI_DEVICE_ERROR;
  }
  VAR_STORE_INFO *Store = T.Write;
  bool Clean = IsStoreClean(Store);
  if (NameBytes(Name) > Store->ImageSize) return EFI_OUT_OF_RESOURCES;

  // May change attributes, data and size through the pointers, so Size and Append are worked out
  // only afterwards. EFI_ALREADY_STARTED is treated as a finished request with nothing left to
  // write.
  Status = ProcessAuthenticatedWrite(Name, Guid, &Attributes, &Data, &DataSize, T.Current, T.CurrentSize, &T.Info);
  if (Status == EFI_ALREADY_STARTED) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;

  UINT64 Size = Attributes != 0 ? DataSize : 0;
  bool Append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  bool IsDefaults = IsDefaultsVariable(Name, Guid);

  // An append of no bytes is not a deletion, but lacking boot-service access makes any request
  // one.
  if ((!Append && Size == 0) || (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return Delete(Name, Guid, IsDefaults, &T);
  }

  if (T.WHead == nullptr) {
    // A value equal to the default in force needs no record of its own.
    if (T.Current != nullptr && !Append && T.CurrentSize == Size && (Size == 0 || memcmp(T.Current, Data, Size) == 0)) {
      return EFI_SUCCESS;
    }
    if (!Clean) return Reclaim(Name, Guid, Attributes, Size, Data, &T, EFI_SUCCESS);
    UINT8 *NewRecord = Store->FreePointer;
    Status = AppendRecord(Name, Guid, Attributes, Size, Data, Store, nullptr, &T.Info, Append ? T.Current : nullptr,
                          Append ? T.CurrentSize : 0);
    if (!EFI_ERROR(Status)) {
      if (IsDefaults) {
        // The written variable is itself a source of defaults, so the defaults stores are bound
        // again first and the cache is rebuilt after them.
        BindDefaultsStores();
        RebuildCache();
      } else if (!T.Found) {
        CacheAddRecord(NewRecord, Store);
      } else if (StoreIndexOf(Store) < StoreIndexOf(T.Store)) {
        // Only a defaults store held it; the new record is found first when its store comes first.
        CacheUpdateRecord(NewRecord, Store);
      }
      return Status;
    }
  } else {
    // The compaction below writes a whole new record: the attributes are judged here, as the
    // data-only record's writer judges them, whichever way the write goes.
    if (!AttributesMatchRecord(T.WHead, Attributes, Store)) return EFI_INVALID_PARAMETER;
    if (IsDefaults) {
      Status = ValidateDefaultsUpdate(Name, Size, Data);
      if (EFI_ERROR(Status)) return Status;
    }
    if (!Clean) return Reclaim(Name, Guid, Attributes, Size, Data, &T, EFI_SUCCESS);
    if (Store->Interface == nullptr) return EFI_UNSUPPORTED;
    // Only a data record is added behind WLast; the head stays where it is, so an ordinary
    // variable needs no cache update.
    Status = AppendDataRecord(T.WHead, T.WNameSize, Attributes, Size, Data, T.WLast, &T.Info, Store, Store->Interface);
    if (!EFI_ERROR(Status)) {
      if (IsDefaults) {
        BindDefaultsStores();
        RebuildCache();
      }
      return Status;
    }
  }
  if (Status == EFI_RECORD_TOO_LARGE) return EFI_OUT_OF_RESOURCES;
  // A device error leads to a compaction only if it left the store unclean; otherwise it is
  // returned as it is.
  if (Status == EFI_OUT_OF_RESOURCES || (Status == EFI_DEVICE_ERROR && !IsStoreClean(Store))) {
    return Reclaim(Name, Guid, Attributes, Size, Data, &T, Status);
  }
  return Status;
}
