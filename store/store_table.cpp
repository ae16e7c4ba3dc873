/*
 * Finds a store's index by address, so copied descriptors yield Count.
 */
#include "store/store_info.h"

UINT32 StoreIndexOf(const VAR_STORE_INFO *Store) {
  for (UINT32 I = 0; I < gStoreTable.Count; ++I) {
    if (&gStoreTable.Stores[I] == Store) return I;
  }
  return gStoreTable.Count;
}
