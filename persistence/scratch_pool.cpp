/*
 * Lends out the slots of one block by keeping a bit for each in UseMask: taking sets the lowest
 * clear bit, giving back finds the slot by its start address and clears its bit. A slot's contents
 * are not cleared in between.
 */
#include "persistence/scratch_pool.h"

#include "platform/nvram_assert.h"
#include "store/store_info.h"

UINT32 ScratchSlotSize() {
  if (gStoreTable.ScratchBlock == nullptr) return 0;
  // The division rounds down: a block of 100 bytes gives slots of 33 at offsets 0, 33 and 66.
  return gStoreTable.ScratchBlockSize / SCRATCH_SLOTS;
}

VOID *TakeScratch(UINT64 Size) {
  UINT32 SlotSize = ScratchSlotSize();
  if (SlotSize == 0 || Size > SlotSize) return nullptr;
  for (UINT32 Slot = 0; Slot < SCRATCH_SLOTS; ++Slot) {
    UINT8 Bit = static_cast<UINT8>(1u << Slot);
    if ((gScratchPool.UseMask & Bit) == 0) {
      gScratchPool.UseMask |= Bit;
      return gStoreTable.ScratchBlock + static_cast<UINT64>(Slot) * SlotSize;
    }
  }
  return nullptr;
}

void ReleaseScratch(VOID *Address) {
  UINT32 SlotSize = ScratchSlotSize();
  if (SlotSize == 0) return;
  for (UINT32 Slot = 0; Slot < SCRATCH_SLOTS; ++Slot) {
    if (Address == gStoreTable.ScratchBlock + static_cast<UINT64>(Slot) * SlotSize) {
      // A slot is given back once, by the code that took it.
      NVRAM_ASSERT((gScratchPool.UseMask & (1u << Slot)) != 0);
      gScratchPool.UseMask &= static_cast<UINT8>(~(1u << Slot));
      return;
    }
  }
}

UINT32 ScratchSlotsInUse() {
  UINT32 Count = 0;
  for (UINT32 Slot = 0; Slot < SCRATCH_SLOTS; ++Slot) Count += (gScratchPool.UseMask >> Slot) & 1u;
  return Count;
}
