// The lookup cache: one entry per variable, filed in a bucket chosen by a hash of its name and
// GUID, so that a lookup touches about one entry and reads a record only when the hash agrees.
// It answers exactly as a scan of the stores would; when it cannot be sure, the scan runs.
#pragma once

#include "platform/uefi_types.h"
#include "store/store_info.h"

// A pool of this size holds the buckets and entries for about 1,300 variables; set-up sizes the
// pool to its stores instead (NameCachePoolSize).
#define CACHE_POOL_SIZE 0x10000u

struct VAR_NAME_CACHE_ENTRY {
  VAR_NAME_CACHE_ENTRY *Next;
  VAR_NAME_CACHE_ENTRY *Prev;
  UINT8 *Record;
  UINT8 *Last;
  UINT32 StoreIndex;
  UINT32 Hash;  // HashVariableName of the variable: the bucket, and the filter before the record is read
};

struct VAR_NAME_CACHE_BUCKET {
  UINT64 Count;
  VAR_NAME_CACHE_ENTRY *Head;
  VAR_NAME_CACHE_ENTRY *Tail;
};

struct VAR_NAME_CACHE {
  VAR_NAME_CACHE_BUCKET *Buckets;  // BucketCount buckets at the start of the pool
  UINT64 BucketCount;              // a power of two
  UINT64 FreeCount;
  VAR_NAME_CACHE_ENTRY *FreeHead;
  VAR_NAME_CACHE_ENTRY *FreeTail;
  UINT8 *Pool;      // the entries, behind the buckets
  UINT64 PoolUsed;  // bytes of entries handed out
  UINT64 PoolSize;  // bytes for entries
};

struct LOOKUP_CACHE_STATE {
  VAR_NAME_CACHE Storage;  // the cache itself
  VAR_NAME_CACHE *InUse;   // &Storage while the cache is on, null while it is off
};

// The cache in the driver state.
extern LOOKUP_CACHE_STATE &gLookupCache;

// Bytes of a pool with an entry for every variable that stores of StoreBytes bytes (images
// together) can hold, and a bucket for about every two of them.
UINT64 NameCachePoolSize(UINT64 StoreBytes);
// Turns the cache on over a pool of PoolSize bytes (buckets first, then entries) and files
// every variable of the table.
void EnableNameCache(UINT8 *Pool, UINT64 PoolSize);
// Turns the cache off; lookups scan from then on.
void DisableNameCache();

// Finds Name/Guid over the stores in table order, through the cache when it can answer: true with
// the first copy (Head, Last of its chain, Store, NameSize) and, when WHead is given, the first
// copy outside a defaults store (WHead null when only defaults stores hold it); false when no
// store holds it. Every out-parameter may be null; the records belong to the stores' images.
bool FindVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT64 *NameSize, UINT8 **Head, UINT8 **Last,
                  VAR_STORE_INFO **Store, UINT8 **WHead, UINT8 **WLast, VAR_STORE_INFO **WStore);
// The cache entry of Name/Guid, or null; Unsure (when given) is set with a null result when the
// cache cannot tell (it is off, or the bucket is stale or incomplete) and the caller must scan.
VAR_NAME_CACHE_ENTRY *LookupCache(const CHAR16 *Name, const EFI_GUID *Guid, UINT64 *NameSize,
                                  VAR_STORE_INFO **Store, bool *Unsure);
// The bucket of a head record of Store; BucketCount when no query can match the record (its
// name has no terminator or its GUID lies outside the image) or the cache is off.
UINT32 BucketOfRecord(const UINT8 *Record, const VAR_STORE_INFO *Store);
// Files a new head record of Store (it is not filed when the cache is off, has no entry left or no
// query can match the record; a full cache leaves the bucket marked incomplete).
void CacheAddRecord(UINT8 *Record, VAR_STORE_INFO *Store);
// Points the entry of Record's variable at Record (a newer head record), filing it when it has none.
void CacheUpdateRecord(UINT8 *Record, VAR_STORE_INFO *Store);
// Unfiles Entry and returns it to the free list.
void CacheFreeEntry(VAR_NAME_CACHE_ENTRY *Entry);
// Unfiles the entry of Name/Guid in Store; for a non-volatile store the entry moves to the
// variable's copy in a non-volatile defaults store when there is one.
void CacheDeleteVariable(const CHAR16 *Name, const EFI_GUID *Guid, VAR_STORE_INFO *Store);
// Empties the cache and files every variable of the table again (nothing when the cache is off).
void RebuildCache();
