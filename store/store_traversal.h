// Setting a store's cursors from its records and walking its records and variables.
#pragma once

#include "store/store_info.h"

void InitStoreCursors(VAR_STORE_INFO *Store);
void FindStoreEnd(VAR_STORE_INFO *Store);
UINT8 *NextRecord(UINT8 *Record, const VAR_STORE_INFO *Store);
UINT8 *NextVariable(UINT8 *Record, const VAR_STORE_INFO *Store);
UINT8 *FirstVariable(const VAR_STORE_INFO *Store);
UINT8 *FindVariableInStore(const CHAR16 *Name, const EFI_GUID *Guid, UINT64 *NameSize, const VAR_STORE_INFO *Store);
