// The copy index: a hash table in a scratch slot that files the head records of one store by
// name and GUID while a store is copied or measured, so that "does the copy hold this variable
// already" costs a probe where a scan of the copy would cost its whole length.
#pragma once

#include "platform/uefi_types.h"
#include "store/store_info.h"

struct COPY_INDEX {
  const VAR_STORE_INFO *Store;  // the store whose records are filed
  UINT32 *Slots;                // per slot: record offset from Store->Image + 1; 0 while empty
  UINT32 Mask;                  // slots - 1 (a power of two)
  UINT32 Used;
  bool Overflowed;              // a record found no slot: misses fall back to scanning Store
};

// Borrows a scratch slot for an index over Store sized for MaxRecords records.
// EFI_OUT_OF_RESOURCES when no slot is free. The caller closes the index on every path.
EFI_STATUS OpenCopyIndex(COPY_INDEX *Index, const VAR_STORE_INFO *Store, UINT64 MaxRecords);
// Gives the scratch slot back.
void CloseCopyIndex(COPY_INDEX *Index);
// The first filed head record of Name/Guid (Hash = HashVariableName of them), as a scan of the
// filed records in the order they were filed would find it; null when none. NameSize, when
// given, receives the stored name's size.
UINT8 *FindInCopyIndex(const COPY_INDEX *Index, const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Hash,
                       UINT64 *NameSize);
// Files a head record of Index's store under Name/Guid, unless one of the same variable is filed
// already (the earlier record stays the one found).
void AddToCopyIndex(COPY_INDEX *Index, UINT8 *Record, const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Hash);
// The first filed head record of the variable of Record (a head record of the same store), or
// null; Hash = HashRecordName of Record.
UINT8 *FindRecordInCopyIndex(const COPY_INDEX *Index, const UINT8 *Record, UINT32 Hash);
// Files Record (a head record of the store) unless one of the same variable is filed already.
void AddRecordToCopyIndex(COPY_INDEX *Index, UINT8 *Record, UINT32 Hash);
// Files every live head record of the store that a query can match, in record order.
void IndexStoreRecords(COPY_INDEX *Index);
