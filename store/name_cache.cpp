#include "store/name_cache.h"

#include <string.h>

#include "store/le_bytes.h"
#include "store/store_traversal.h"
#include "store/variable_record.h"

VAR_NAME_CACHE gNameCacheStorage;
VAR_NAME_CACHE *gNameCache;

static_assert(sizeof(VAR_NAME_CACHE_ENTRY) == 56 || sizeof(void *) != 8, "1170 entries fill the 64 KiB pool");

namespace {

UINT32 BucketOfChar(CHAR16 C) {
  if (C >= u'A' && C <= u'Z') return static_cast<UINT32>(C - u'A');
  if (C >= u'a' && C <= u'z') return static_cast<UINT32>(C - u'a');
  return CACHE_OTHER_BUCKET;
}

// Character I of a stored name, or 0 past its terminator or the record's end.
CHAR16 StoredNameChar(const UINT8 *Record, UINT32 Index) {
  bool Narrow = (RecordFlags(Record) & RECORD_NARROW_NAME) != 0;
  UINT32 Unit = Narrow ? 1 : 2;
  UINT32 Offset = RecordNameOffset(Record);
  UINT32 Size = RecordSize(Record);
  for (UINT32 I = 0;; ++I) {
    UINT32 At = Offset + I * Unit;
    if (At + Unit > Size) return 0;
    CHAR16 C = Narrow ? static_cast<CHAR16>(Record[At]) : ReadChar16(Record + At);
    if (C == 0 || I == Index) return C;
  }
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
  VAR_NAME_CACHE *C = gNameCache;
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
  // The first characters of the query, zero past its terminator.
  CHAR16 Query[CACHE_NAME_CHARS + 1] = {};
  for (UINT32 I = 0; I <= CACHE_NAME_CHARS && Name[I] != 0; ++I) Query[I] = Name[I];
  VAR_NAME_CACHE_BUCKET *List = &gNameCache->Buckets[BucketOfChar(Query[0])];
  bool Stale = false;
  UINT64 Seen = 0;
  for (VAR_NAME_CACHE_ENTRY *E = List->Head; E != nullptr; E = E->Next) {
    ++Seen;
    UINT32 K = 0;
    while (K < CACHE_NAME_CHARS - 1 && E->NameChars[K] != 0 && E->NameChars[K] == Query[K + 1]) ++K;
    if (E->NameChars[K] != 0 && E->NameChars[K] != Query[K + 1]) continue;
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

void EnableNameCache(UINT8 *Pool, UINT64 PoolSize) {
  memset(&gNameCacheStorage, 0, sizeof(gNameCacheStorage));
  gNameCacheStorage.Pool = Pool;
  gNameCacheStorage.PoolSize = PoolSize;
  gNameCache = &gNameCacheStorage;
  RebuildCache();
}

void DisableNameCache() { gNameCache = nullptr; }

UINT32 BucketOfRecord(const UINT8 *Record) { return BucketOfChar(StoredNameChar(Record, 0)); }

VAR_NAME_CACHE_ENTRY *LookupCache(const CHAR16 *Name, const EFI_GUID *Guid, UINT64 *NameSize,
                                  VAR_STORE_INFO **Store, bool *Unsure) {
  if (Unsure) *Unsure = false;
  if (gNameCache == nullptr) {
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
  if (gNameCache != nullptr) {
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
  if (gNameCache == nullptr) return;
  VAR_NAME_CACHE_BUCKET *List = &gNameCache->Buckets[BucketOfRecord(Record)];
  VAR_NAME_CACHE_ENTRY *E = TakeEntry();
  if (E != nullptr) {
    E->Record = Record;
    E->Last = nullptr;
    E->StoreIndex = StoreIndexOf(Store);
    memset(E->NameChars, 0, sizeof(E->NameChars));
    for (UINT32 K = 0; K < CACHE_NAME_CHARS - 1; ++K) {
      CHAR16 C = StoredNameChar(Record, K + 1);
      if (C == 0) break;
      E->NameChars[K] = C;
    }
    FileInOrder(List, E);
  }
  List->Count += 1;
}

namespace {

// Points the variable's entry at Record, or files it when it has none. With KeepEarlier, an entry
// already on the same store stays where it is: it holds an earlier record of that store, which
// is the one a scan meets first.
void FileRecord(UINT8 *Record, VAR_STORE_INFO *Store, bool KeepEarlier) {
  VAR_NAME_CACHE_BUCKET *List = &gNameCache->Buckets[BucketOfRecord(Record)];
  UINT32 Index = StoreIndexOf(Store);
  for (VAR_NAME_CACHE_ENTRY *E = List->Head; E != nullptr; E = E->Next) {
    if (E->StoreIndex >= gStoreTable.Count) continue;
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
  if (gNameCache == nullptr) return;
  FileRecord(Record, Store, false);
}

void CacheFreeEntry(VAR_NAME_CACHE_ENTRY *Entry) {
  if (gNameCache == nullptr || Entry == nullptr) return;
  // The entry sits in the bucket of its record's name; should that record have changed under it,
  // every bucket is searched, so that a list is never unlinked from the wrong head.
  UINT32 Likely = BucketOfRecord(Entry->Record);
  for (UINT32 Pass = 0; Pass <= CACHE_BUCKETS; ++Pass) {
    UINT32 B = Pass == 0 ? Likely : Pass - 1;
    if (Pass != 0 && B == Likely) continue;
    VAR_NAME_CACHE_BUCKET *List = &gNameCache->Buckets[B];
    bool Member = false;
    for (VAR_NAME_CACHE_ENTRY *E = List->Head; E != nullptr && !Member; E = E->Next) Member = E == Entry;
    if (!Member) continue;
    Unlink(List, Entry);
    List->Count -= 1;
    Append(&gNameCache->FreeHead, &gNameCache->FreeTail, Entry);
    gNameCache->FreeCount += 1;
    return;
  }
}

void CacheDeleteVariable(const CHAR16 *Name, const EFI_GUID *Guid, VAR_STORE_INFO *Store) {
  if (gNameCache == nullptr) return;
  VAR_NAME_CACHE_ENTRY *E = LookupEntry(Name, Guid, nullptr, nullptr, nullptr, Store);
  if (E == nullptr) return;
  if (IsNonVolatileStore(Store)) {
    VAR_NAME_CACHE_BUCKET *List = &gNameCache->Buckets[BucketOfChar(Name[0])];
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
  VAR_NAME_CACHE *C = gNameCache;
  if (C == nullptr) return;
  C->PoolUsed = 0;
  memset(C->Buckets, 0, sizeof(C->Buckets));
  C->FreeCount = 0;
  C->FreeHead = C->FreeTail = nullptr;
  for (UINT32 I = gStoreTable.Count; I-- > 0;) {
    VAR_STORE_INFO *S = &gStoreTable.Stores[I];
    for (UINT8 *R = FirstVariable(S); R != nullptr; R = NextVariable(R, S)) FileRecord(R, S, true);
  }
}
