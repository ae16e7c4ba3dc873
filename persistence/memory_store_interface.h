// The memory-only store: changes touch the image alone. It serves the volatile store, scratch
// copies and a non-volatile store whose flash writes are disabled.
#pragma once

#include "persistence/store_interface.h"
#include "store/store_info.h"

extern VAR_STORE_INTERFACE MEMORY_STORE_INTERFACE;

// An empty memory store on a slot of the scratch pool; EFI_OUT_OF_RESOURCES when no slot is free or
// Size exceeds a slot. The slot is the caller's until it hands it back with ReleaseScratch.
EFI_STATUS CreateMemoryStore(VAR_STORE_INFO *Store, UINT64 Size, UINT32 FirstRecordOffset, UINT8 StoreFlags);
