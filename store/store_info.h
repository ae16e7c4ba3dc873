// The store descriptor and the driver-wide table of stores.
#pragma once

#include "platform/uefi_types.h"

struct VAR_STORE_INTERFACE;

#define STORE_NON_VOLATILE 0x01u
#define STORE_DEFAULTS 0x02u
#define STORE_HIDE_REPEATS 0x04u

// One store: a memory image with records from FirstRecordOffset upward and a GUID table that
// grows down from the image's end.
struct VAR_STORE_INFO {
  UINT8 *Image;
  UINT64 ImageSize;
  UINT8 *GuidSlot0;
  UINT8 *FreePointer;
  UINT8 *FirstRecord;
  INT16 GuidCount;
  UINT16 LastRecordSize;
  UINT8 *EnumPosition;
  UINT8 StoreFlags;
  UINT32 FirstRecordOffset;
  VAR_STORE_INTERFACE *Interface;
};

#define VAR_STORE_TABLE_CAPACITY 10

// Configuration bits of VAR_STORE_TABLE.Flags, handed over at start.
#define TABLE_FLAG_MANUFACTURING 0x01u
#define TABLE_FLAG_REBUILD_FROM_DEFAULTS 0x02u
#define TABLE_FLAG_DEFAULTS_FIRST 0x04u
#define TABLE_FLAG_NO_FLASH_WRITES 0x08u

// Every store of the driver, in the order in which lookups search them.
struct VAR_STORE_TABLE {
  UINT32 Flags;
  UINT32 Count;
  UINT32 EnumStore;
  VAR_STORE_INFO Stores[VAR_STORE_TABLE_CAPACITY];
  VAR_STORE_INFO *NvStore;
  VAR_STORE_INFO *VolatileStore;
  UINT8 *ScratchBlock;
  UINT32 ScratchBlockSize;
};

// The table in the driver state.
extern VAR_STORE_TABLE &gStoreTable;

// Index of Store within the table's Stores, or the table's Count when it is not one of them.
UINT32 StoreIndexOf(const VAR_STORE_INFO *Store);

inline bool IsDefaultsStore(const VAR_STORE_INFO *Store) { return (Store->StoreFlags & STORE_DEFAULTS) != 0; }
inline bool IsNonVolatileStore(const VAR_STORE_INFO *Store) {
  return (Store->StoreFlags & STORE_NON_VOLATILE) != 0;
}
inline UINT8 *StoreEnd(const VAR_STORE_INFO *Store) { return Store->Image + Store->ImageSize; }
