#include "store/name_cache.h"

#include <string.h>

#include "store/le_bytes.h"
#include "store/name_hash.h"
#include "store/store_traversal.h"
#include "store/variable_record.h"

namespace {

// The smallest record a query can find: header, GUID index, a one-character name and its
// terminator.
constexpr UINT64 kSmallestVariable = RECORD_HEADER_SIZE + 1 + 2;

VAR_NAME_CACHE_BUCKET *BucketOfHash(UINT32 Hash) {
  return &gLookupCache.InUse->Buckets[Hash & (gLookupCache.InUse->BucketCount - 1)];
}

void Unlink(VAR_NAME_CACHE_BUCKET *List, VAR_NAME_CACHE_ENTRY *E) {
  if (E->Prev) E->Prev->Next = E->Next; else List->Head = E->Next;
  if (E->Next) E->Next->Prev = E->Prev; else List->Tail = E->Prev;
  E->Next = E->Prev = nullptr;
}

void Append(VAR_NAME_CACHE_ENTRY **Head, VAR_NAME_CACHE_ENTRY **Tail, VAR_NAME_CACHE_ENTRY *E) {
  E->Next = nullptr;
  E->Prev = *Tail;
  if (*Tail) (*Tail)->Next = E; else *Head = E;
  *Tail = E;
}

// Files E in its bucket behind every entry of the same or an earlier store, so that the first
// entry a lookup meets for a name lies in the earliest store of the table, as the scan finds it.
void FileInOrder(VAR_NAME_CACHE_BUCKET *List, VAR_NAME_CACHE_ENTRY *E) {
  VAR_NAME_CACHE_ENTRY *After = List->Head;
  while (After != nullptr && After->StoreIndex <= E->StoreIndex) After = After->Next;
  if (After == nullptr) {
    Append(&List->Head, &List->Tail, E);
    return;
  }
  E->Next = After;
  E->Prev = After->Prev;
  if (After->Prev) After->Prev->Next = E; else List->Head = E;
  After->Prev = E;
}

void Repoint(VAR_NAME_CACHE_BUCKET *List, VAR_NAME_CACHE_ENTRY *E, UINT8 *Record, UINT32 StoreIndex) {
  E->Record = Record;
  E->Last = nullptr;
  if (E->StoreIndex != StoreIndex) {
    E->StoreIndex = StoreIndex;
    Unlink(List, E);
    FileInOrder(List, E);
  }
}

VAR_NAME_CACHE_ENTRY *TakeEntry() {
  VAR_NAME_CACHE *C = gLookupCache.InUse;
  if (C->PoolUsed + sizeof(VAR_NAME_CACHE_ENTRY) <= C->PoolSize) {
    auto *E = reinterpret_cast<VAR_NAME_CACHE_ENTRY *>(C->Pool + C->PoolUsed);
    C->PoolUsed += sizeof(VAR_NAME_CACHE_ENTRY);
    return E;
  }
  VAR_NAME_CACHE_ENTRY *E = C->FreeTail;
  if (E == nullptr) return nullptr;
  C->FreeTail = E->Prev;
  if (C->FreeTail) C->FreeTail->Next = nullptr; else C->FreeHead = nullptr;
  C->FreeCount -= 1;
  return E;
}

// The entry of the variable Name/Guid. A lookup trusts no hit once it has met a candidate whose
// record is no longer a live variable: the scan answers instead. With Group (the removal of a
// variable just deleted from Group), only an entry whose store agrees with Group in
// non-volatility is taken, and its record may already be deleted.
VAR_NAME_CACHE_ENTRY *LookupEntry(const CHAR16 *Name, const EFI_GUID *Guid, UINT64 *NameSize,
                                  VAR_STORE_INFO **Store, bool *Unsure, const VAR_STORE_INFO *Group) {
  UINT32 Hash = HashVariableName(Name, Guid);
  VAR_NAME_CACHE_BUCKET *List = BucketOfHash(Hash);
  bool Stale = false;
  UINT64 Seen = 0;
  for (VAR_NAME_CACHE_ENTRY *E = List->Head; E != nullptr; E = E->Next) {
    ++Seen;
    if (E->Hash != Hash) continue;
    if (E->StoreIndex >= gStoreTable.Count) {
      Stale = true;
      if (Group == nullptr) break;
      continue;
    }
    VAR_STORE_INFO *S = &gStoreTable.Stores[E->StoreIndex];
    if (Group != nullptr && ((S->StoreFlags ^ Group->StoreFlags) & STORE_NON_VOLATILE) != 0) continue;
    if (!IsValidRecord(E->Record, S) || (Group == nullptr && !IsLiveHeadRecord(E->Record))) {
      Stale = true;
      if (Group == nullptr) break;
      continue;
    }
    if (MatchRecord(E->Record, Name, Guid, NameSize, S)) {
      if (Store) *Store = S;
      UINT8 *Last = E->Last != nullptr ? GetLastRecord(E->Last, S) : nullptr;
      E->Last = Last != nullptr ? Last : GetLastRecord(E->Record, S);
      return E;
    }
  }
  if (Unsure) *Unsure = Stale || Seen < List->Count;
  return nullptr;
}

void SetIfGiven(UINT8 **Out, UINT8 *Value) {
  if (Out) *Out = Value;
}

}  // namespace

UINT64 NameCachePoolSize(UINT64 StoreBytes) {
  UINT64 Entries = StoreBytes / kSmallestVariable + 1;
  UINT64 Buckets = 1;
  while (Buckets * 4 <= Entries) Buckets *= 2;
  return Buckets * sizeof(VAR_NAME_CACHE_BUCKET) + Entries * sizeof(VAR_NAME_CACHE_ENTRY);
}

void EnableNameCache(UINT8 *Pool, UINT64 PoolSize) {
  memset(&gLookupCache.Storage, 0, sizeof(gLookupCache.Storage));
  // About one bucket for every two entries: the largest power of two that leaves room for them.
  UINT64 Buckets = 1;
  while (Buckets * 2 * (sizeof(VAR_NAME_CACHE_BUCKET) + 2 * sizeof(VAR_NAME_CACHE_ENTRY)) <= PoolSize) Buckets *= 2;
  UINT64 BucketBytes = Buckets * sizeof(VAR_NAME_CACHE_BUCKET);
  if (Pool == nullptr || PoolSize < BucketBytes) return;
  gLookupCache.Storage.Buckets = reinterpret_cast<VAR_NAME_CACHE_BUCKET *>(Pool);
  gLookupCache.Storage.BucketCount = Buckets;
  gLookupCache.Storage.Pool = Pool + BucketBytes;
  gLookupCache.Storage.PoolSize = PoolSize - BucketBytes;
  gLookupCache.InUse = &gLookupCache.Storage;
  RebuildCache();
}

void DisableNameCache() { gLookupCache.InUse = nullptr; }

UINT32 BucketOfRecord(const UINT8 *Record, const VAR_STORE_INFO *Store) {
  UINT32 Hash = 0;
  if (gLookupCache.InUse == nullptr) return 0;
  if (!HashRecordName(Record, Store, &Hash)) return static_cast<UINT32>(gLookupCache.InUse->BucketCount);
  return Hash & static_cast<UINT32>(gLookupCache.InUse->BucketCount - 1);
}

VAR_NAME_CACHE_ENTRY *LookupCache(const CHAR16 *Name, const EFI_GUID *Guid, UINT64 *NameSize,
                                  VAR_STORE_INFO **Store, bool *Unsure) {
  if (Unsure) *Unsure = false;
  if (gLookupCache.InUse == nullptr) {
    if (Unsure) *Unsure = true;
    return nullptr;
  }
  return LookupEntry(Name, Guid, NameSize, Store, Unsure, nullptr);
}

bool FindVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT64 *NameSize, UINT8 **Head, UINT8 **Last,
                  VAR_STORE_INFO **Store, UINT8 **WHead, UINT8 **WLast, VAR_STORE_INFO **WStore) {
  if (Name == nullptr || Guid == nullptr) return false;
  bool Found = false;
  UINT32 Start = 0;
  if (gLookupCache.InUse != nullptr) {
    bool Unsure = false;
    VAR_STORE_INFO *S = nullptr;
    UINT64 N = 0;
    VAR_NAME_CACHE_ENTRY *E = LookupEntry(Name, Guid, &N, &S, &Unsure, nullptr);
    if (E != nullptr) {
      if (NameSize) *NameSize = N;
      SetIfGiven(Head, E->Record);
      SetIfGiven(Last, E->Last);
      if (Store) *Store = S;
      if (WHead == nullptr) return true;
      if (!IsDefaultsStore(S)) {
        *WHead = E->Record;
        SetIfGiven(WLast, E->Last);
        if (WStore) *WStore = S;
        return true;
      }
      Found = true;
      Start = E->StoreIndex + 1;
    } else if (!Unsure) {
      return false;
    }
  }
  for (UINT32 I = Start; I < gStoreTable.Count; ++I) {
    VAR_STORE_INFO *S = &gStoreTable.Stores[I];
    if (Found && IsDefaultsStore(S)) continue;
    UINT64 N = 0;
    UINT8 *R = FindVariableInStore(Name, Guid, &N, S);
    if (R == nullptr) continue;
    if (Found) {
      if (WHead) *WHead = R;
      SetIfGiven(WLast, GetLastRecord(R, S));
      if (WStore) *WStore = S;
      return true;
    }
    Found = true;
    SetIfGiven(Head, R);
    SetIfGiven(Last, GetLastRecord(R, S));
    if (Store) *Store = S;
    if (NameSize) *NameSize = N;
    if (WHead == nullptr) return true;
    if (!IsDefaultsStore(S)) {
      *WHead = R;
      SetIfGiven(WLast, GetLastRecord(R, S));
      if (WStore) *WStore = S;
      return true;
    }
  }
  if (Found && WHead) *WHead = nullptr;
  return Found;
}

void CacheAddRecord(UINT8 *Record, VAR_STORE_INFO *Store) {
  if (gLookupCache.InUse == nullptr) return;
  // A record that no query can match (its name runs out of the record, its GUID slot lies
  // outside the image) is not filed: the scan never finds it either.
  UINT32 Hash = 0;
  if (!HashRecordName(Record, Store, &Hash)) return;
  VAR_NAME_CACHE_BUCKET *List = BucketOfHash(Hash);
  VAR_NAME_CACHE_ENTRY *E = TakeEntry();
  if (E != nullptr) {
    E->Record = Record;
    E->Last = nullptr;
    E->StoreIndex = StoreIndexOf(Store);
    E->Hash = Hash;
    FileInOrder(List, E);
  }
  List->Count += 1;
}

namespace {

// Points the variable's entry at Record, or files it when it has none. With KeepEarlier, an entry
// already on the same store stays where it is: it holds an earlier record of that store, which
// is the one a scan meets first.
void FileRecord(UINT8 *Record, VAR_STORE_INFO *Store, bool KeepEarlier) {
  UINT32 Hash = 0;
  if (!HashRecordName(Record, Store, &Hash)) return;
  VAR_NAME_CACHE_BUCKET *List = BucketOfHash(Hash);
  UINT32 Index = StoreIndexOf(Store);
  for (VAR_NAME_CACHE_ENTRY *E = List->Head; E != nullptr; E = E->Next) {
    if (E->Hash != Hash || E->StoreIndex >= gStoreTable.Count) continue;
    VAR_STORE_INFO *S = &gStoreTable.Stores[E->StoreIndex];
    if (IsValidRecord(E->Record, S) && IsSameVariable(E->Record, S, Record, Store)) {
      if (!(KeepEarlier && E->StoreIndex == Index)) Repoint(List, E, Record, Index);
      return;
    }
  }
  CacheAddRecord(Record, Store);
}

}  // namespace

void CacheUpdateRecord(UINT8 *Record, VAR_STORE_INFO *Store) {
  if (gLookupCache.InUse == nullptr) return;
  FileRecord(Record, Store, false);
}

void CacheFreeEntry(VAR_NAME_CACHE_ENTRY *Entry) {
  if (gLookupCache.InUse == nullptr || Entry == nullptr) return;
  // The entry's bucket follows from the hash it keeps; it is unlinked only when it is on that
  // list, so that a list is never unlinked from the wrong head.
  VAR_NAME_CACHE_BUCKET *List = BucketOfHash(Entry->Hash);
  bool Member = false;
  for (VAR_NAME_CACHE_ENTRY *E = List->Head; E != nullptr && !Member; E = E->Next) Member = E == Entry;
  if (!Member) return;
  Unlink(List, Entry);
  List->Count -= 1;
  Append(&gLookupCache.InUse->FreeHead, &gLookupCache.InUse->FreeTail, Entry);
  gLookupCache.InUse->FreeCount += 1;
}

void CacheDeleteVariable(const CHAR16 *Name, const EFI_GUID *Guid, VAR_STORE_INFO *Store) {
  if (gLookupCache.InUse == nullptr) return;
  VAR_NAME_CACHE_ENTRY *E = LookupEntry(Name, Guid, nullptr, nullptr, nullptr, Store);
  if (E == nullptr) return;
  VAR_NAME_CACHE_BUCKET *List = BucketOfHash(E->Hash);
  // A second live head record of the variable in the same store (an image written from outside
  // may hold one) is what the scan meets next.
  UINT8 *Same = FindVariableInStore(Name, Guid, nullptr, Store);
  if (Same != nullptr) {
    Repoint(List, E, Same, StoreIndexOf(Store));
    return;
  }
  if (IsNonVolatileStore(Store)) {
    for (UINT32 I = 0; I < gStoreTable.Count; ++I) {
      VAR_STORE_INFO *T = &gStoreTable.Stores[I];
      if (T == Store || (T->StoreFlags & (STORE_NON_VOLATILE | STORE_DEFAULTS)) != (STORE_NON_VOLATILE | STORE_DEFAULTS)) {
        continue;
      }
      UINT8 *R = FindVariableInStore(Name, Guid, nullptr, T);
      if (R != nullptr) {
        Repoint(List, E, R, I);
        return;
      }
    }
  }
  CacheFreeEntry(E);
}

void RebuildCache() {
  VAR_NAME_CACHE *C = gLookupCache.InUse;
  if (C == nullptr) return;
  C->PoolUsed = 0;
  memset(C->Buckets, 0, C->BucketCount * sizeof(VAR_NAME_CACHE_BUCKET));
  C->FreeCount = 0;
  C->FreeHead = C->FreeTail = nullptr;
  for (UINT32 I = gStoreTable.Count; I-- > 0;) {
    VAR_STORE_INFO *S = &gStoreTable.Stores[I];
    for (UINT8 *R = FirstVariable(S); R != nullptr; R = NextVariable(R, S)) FileRecord(R, S, true);
  }
}
