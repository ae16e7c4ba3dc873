// The lookup cache: one entry per variable, filed under the first letter of its name, so that a
// lookup touches about a 27th of the variables and reads a record only for real candidates. It
// answers exactly as a scan of the stores would; when it cannot be sure, the scan runs.
#pragma once

#include "platform/uefi_types.h"
#include "store/store_info.h"

#define CACHE_BUCKETS 27u
#define CACHE_OTHER_BUCKET 26u
#define CACHE_NAME_CHARS 8u
#define CACHE_POOL_SIZE 0x10000u

struct VAR_NAME_CACHE_ENTRY {
  VAR_NAME_CACHE_ENTRY *Next;
  VAR_NAME_CACHE_ENTRY *Prev;
  UINT8 *Record;
  UINT8 *Last;
  UINT32 StoreIndex;
  CHAR16 NameChars[CACHE_NAME_CHARS];
};

struct VAR_NAME_CACHE_BUCKET {
  UINT64 Count;
  VAR_NAME_CACHE_ENTRY *Head;
  VAR_NAME_CACHE_ENTRY *Tail;
};

struct VAR_NAME_CACHE {
  VAR_NAME_CACHE_BUCKET Buckets[CACHE_BUCKETS];
  UINT64 FreeCount;
  VAR_NAME_CACHE_ENTRY *FreeHead;
  VAR_NAME_CACHE_ENTRY *FreeTail;
  UINT8 *Pool;
  UINT64 PoolUsed;
  UINT64 PoolSize;
};

// The cache itself, and the driver-wide pointer to it: null while the cache is off.
extern VAR_NAME_CACHE gNameCacheStorage;
extern VAR_NAME_CACHE *gNameCache;

// Turns the cache on over a pool of PoolSize bytes and files every variable of the table.
void EnableNameCache(UINT8 *Pool, UINT64 PoolSize);
// Turns the cache off; lookups scan from then on.
void DisableNameCache();

bool FindVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT64 *NameSize, UINT8 **Head, UINT8 **Last,
                  VAR_STORE_INFO **Store, UINT8 **WHead, UINT8 **WLast, VAR_STORE_INFO **WStore);
VAR_NAME_CACHE_ENTRY *LookupCache(const CHAR16 *Name, const EFI_GUID *Guid, UINT64 *NameSize,
                                  VAR_STORE_INFO **Store, bool *Unsure);
UINT32 BucketOfRecord(const UINT8 *Record);
void CacheAddRecord(UINT8 *Record, VAR_STORE_INFO *Store);
void CacheUpdateRecord(UINT8 *Record, VAR_STORE_INFO *Store);
void CacheFreeEntry(VAR_NAME_CACHE_ENTRY *Entry);
void CacheDeleteVariable(const CHAR16 *Name, const EFI_GUID *Guid, VAR_STORE_INFO *Store);
void RebuildCache();
