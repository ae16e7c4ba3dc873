/*
 * Measures what a compaction of the chosen store would leave and derives the three sizes from it.
 * Nothing is written to the outputs until every check has passed.
 */
#include "services/query_variable_info.h"

#include "persistence/store_copy.h"
#include "store/record_format.h"
#include "store/store_info.h"

EFI_STATUS QueryVariableInfoLocal(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                  UINT64 *RemainingVariableStorageSize, UINT64 *MaximumVariableSize) {
  if ((Attributes & ~0x7Fu) != 0 || MaximumVariableStorageSize == nullptr || RemainingVariableStorageSize == nullptr ||
      MaximumVariableSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS)) {
    return EFI_INVALID_PARAMETER;
  }
  VAR_STORE_INFO *Store = (Attributes & EFI_VARIABLE_NON_VOLATILE) ? gStoreTable.NvStore : gStoreTable.VolatileStore;
  if (Store == nullptr) return EFI_NOT_READY;
  // The space a compaction would leave, measured without making the copy.
  COMPACTION_SIZE Compacted;
  EFI_STATUS Status = MeasureCompaction(Store, &Compacted);
  if (EFI_ERROR(Status)) return Status;
  // One GUID slot more than the counted GUIDs is set aside. The sum is signed because it can fall
  // below zero: with 40 bytes free, 3 GUIDs and slots of, say, 16 bytes, it is 40 - 64 = -24,
  // reported as 0.
  INT64 Remaining = static_cast<INT64>(Store->ImageSize - Compacted.FreeOffset) -
                    static_cast<INT64>(GUID_SLOT_SIZE) * (Compacted.GuidCount + 1);
  if (Remaining < 0) Remaining = 0;
  constexpr INT64 kMaxData = VARIABLE_DATA_MAX_SIZE;
  // The data limit applies before the record's overhead comes off, so the largest variable stays
  // below that limit.
  INT64 Largest = (Remaining < kMaxData ? Remaining : kMaxData) - static_cast<INT64>(VARIABLE_RECORD_OVERHEAD);
  *MaximumVariableStorageSize = Store->ImageSize;
  *RemainingVariableStorageSize = static_cast<UINT64>(Remaining);
  *MaximumVariableSize = Largest > 0 ? static_cast<UINT64>(Largest) : 0;
  return EFI_SUCCESS;
}
