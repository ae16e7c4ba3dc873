// The scratch pool: one block cut into three equal slots that store code borrows instead of
// allocating. The block is the table's ScratchBlock.
#pragma once

#include "platform/uefi_types.h"

#define SCRATCH_SLOTS 3u

struct SCRATCH_POOL {
  UINT8 UseMask;
};

// The pool in the driver state.
extern SCRATCH_POOL &gScratchPool;

// A free slot of at least Size bytes, now the caller's until it gives it back; null when no slot
// is free, there is no pool or Size exceeds a slot.
VOID *TakeScratch(UINT64 Size);
// Gives back the slot that starts at Address (an address that starts no slot is ignored).
void ReleaseScratch(VOID *Address);
// Size of one slot; 0 without a pool.
UINT32 ScratchSlotSize();
// Number of slots currently taken.
UINT32 ScratchSlotsInUse();
