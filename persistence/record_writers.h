// The two record writers: a complete record at the free pointer, and a data-only record that
// carries a new value and is linked to the end of its variable's chain. Both change a store only
// through its interface and write the signature last (the data-only writer links after that), so
// an interrupted write never leaves a record that looks valid.
#pragma once

#include "platform/uefi_types.h"
#include "store/store_info.h"

// Authentication state of an existing variable.
struct AUTH_VARIABLE_INFO {
  UINT8 Flags;
  UINT64 Count;
  UINT8 Digest[32];
};

#define AUTH_INFO_NON_VOLATILE 0x01u

// Status of a write whose record cannot be stored at all: larger than the Size field of a valid
// record allows. Compaction cannot help such a request.
#define EFI_RECORD_TOO_LARGE EFI_BAD_BUFFER_SIZE

// Writes a full record of Name/Guid at Store's free pointer (with OldData first for an append;
// SourceRecord, when given, supplies the stored form of a copied record). EFI_SUCCESS;
// EFI_OUT_OF_RESOURCES when it does not fit; EFI_RECORD_TOO_LARGE; EFI_INVALID_PARAMETER;
// EFI_UNSUPPORTED without an interface; EFI_DEVICE_ERROR when the write failed (RepairFreePointer
// has then moved the free pointer past what the write may have programmed).
EFI_STATUS AppendRecord(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINT64 DataSize, const VOID *Data,
                        VAR_STORE_INFO *Store, const UINT8 *SourceRecord, const AUTH_VARIABLE_INFO *Info,
                        const VOID *OldData, UINT64 OldDataSize);
// Whether a write with Attributes may add to the variable whose head record is Head in Store:
// the same runtime access, non-volatility, hardware error record and authentication kind.
bool AttributesMatchRecord(const UINT8 *Head, UINT32 Attributes, const VAR_STORE_INFO *Store);
// Writes a data-only record with the new value and links it behind Last, the end of Record's chain.
// EFI_SUCCESS (also for an empty value, which writes nothing); EFI_OUT_OF_RESOURCES when it does not
// fit or the chain's last link is taken; EFI_RECORD_TOO_LARGE; EFI_INVALID_PARAMETER (also for
// mismatched attributes); EFI_ABORTED for a chain without readable data; EFI_UNSUPPORTED; EFI_DEVICE_ERROR.
EFI_STATUS AppendDataRecord(UINT8 *Record, UINT64 NameSize, UINT32 Attributes, UINT64 DataSize, const VOID *Data,
                            UINT8 *Last, const AUTH_VARIABLE_INFO *Info, VAR_STORE_INFO *Store,
                            struct VAR_STORE_INTERFACE *Interface);
// After a failed write of an R-byte record that reached Reached, moves the free pointer (never
// back) past what the write may have programmed; a complete record never linked into
// ChainRecord's chain stays and leaves the store unclean.
void RepairFreePointer(VAR_STORE_INFO *Store, UINT8 *Reached, UINT64 R, UINT8 *ChainRecord);
// Whether Store's end is as its writers left it: the last record valid, the bytes at the free
// pointer and the next GUID slot erased. A store that is not clean is compacted before a write.
bool IsStoreClean(const VAR_STORE_INFO *Store);
// Fills Info from the authenticated variable whose head record is Record (left as is for an
// unauthenticated one). From, when given, is a record of Record's chain (the last one a lookup reported) from which the
// chain's end is sought instead of from its head.
void GetAuthInfo(const UINT8 *Record, const VAR_STORE_INFO *Store, AUTH_VARIABLE_INFO *Info, UINT8 *From = nullptr);
