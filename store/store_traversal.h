// Setting a store's cursors from its records and walking its records and variables.
#pragma once

#include "store/store_info.h"

// Sets Store's cursors from its image alone: FirstRecord at the first live variable (or the
// first record), an empty GUID table, and FreePointer at the image end, or at FirstRecord when
// no valid record is found there. FindStoreEnd then finds the true end.
void InitStoreCursors(VAR_STORE_INFO *Store);
// Walks the records from FirstRecord and sets FreePointer behind the last one (and behind a
// record whose write stopped before its signature, when its size fits), LastRecordSize and
// GuidCount. Does nothing when FirstRecord is not a valid record.
void FindStoreEnd(VAR_STORE_INFO *Store);
// The next valid record after Record (of any kind), stepping over invalid records while their
// size is plausible; null at the free pointer, on garbage, or when Record is null.
UINT8 *NextRecord(UINT8 *Record, const VAR_STORE_INFO *Store);
// The next live head record after Record; null at the end.
UINT8 *NextVariable(UINT8 *Record, const VAR_STORE_INFO *Store);
// The first live head record of Store; null when it holds none.
UINT8 *FirstVariable(const VAR_STORE_INFO *Store);
// The first live head record of Name/Guid in Store, or null; NameSize, when given, receives the
// stored name's size. Returned records point into Store's image (the store owns them).
UINT8 *FindVariableInStore(const CHAR16 *Name, const EFI_GUID *Guid, UINT64 *NameSize, const VAR_STORE_INFO *Store);
