#include "persistence/copy_index.h"

#include <string.h>

#include "persistence/scratch_pool.h"
#include "store/le_bytes.h"
#include "store/name_hash.h"
#include "store/store_traversal.h"
#include "store/variable_record.h"

namespace {

UINT8 *RecordAt(const COPY_INDEX *Index, UINT32 Slot) { return Index->Store->Image + (Index->Slots[Slot] - 1); }

// Character I of a head record's stored name; false past the record's end.
bool StoredChar(const UINT8 *Record, UINT32 I, CHAR16 *C) {
  bool Narrow = (RecordFlags(Record) & RECORD_NARROW_NAME) != 0;
  UINT32 Unit = Narrow ? 1 : 2;
  UINT32 At = RecordNameOffset(Record) + I * Unit;
  if (At + Unit > RecordSize(Record)) return false;
  *C = Narrow ? static_cast<CHAR16>(Record[At]) : ReadChar16(Record + At);
  return true;
}

// Whether two head records of one store name the same variable, as a query of one of the names
// would match both: the same characters (in either stored form) and the same GUID.
bool SameName(const UINT8 *A, const UINT8 *B, const VAR_STORE_INFO *Store) {
  for (UINT32 I = 0;; ++I) {
    CHAR16 CA, CB;
    if (!StoredChar(A, I, &CA) || !StoredChar(B, I, &CB) || CA != CB) return false;
    if (CA == 0) break;
  }
  const UINT8 *GA = GetRecordGuid(A, Store);
  const UINT8 *GB = GetRecordGuid(B, Store);
  return GA != nullptr && GB != nullptr && memcmp(GA, GB, GUID_SLOT_SIZE) == 0;
}

// Files Record at the first free slot of Hash's probe sequence unless Same says a filed record
// is the same variable.
template <typename Same>
void File(COPY_INDEX *Index, UINT8 *Record, UINT32 Hash, Same IsSame) {
  if (Index->Overflowed) return;
  // One slot always stays free, so that a probe for a missing name ends.
  if (Index->Used + 1 >= Index->Mask) {
    Index->Overflowed = true;
    return;
  }
  for (UINT32 Slot = Hash & Index->Mask;; Slot = (Slot + 1) & Index->Mask) {
    if (Index->Slots[Slot] == 0) {
      Index->Slots[Slot] = static_cast<UINT32>(Record - Index->Store->Image) + 1;
      Index->Used += 1;
      return;
    }
    if (IsSame(RecordAt(Index, Slot))) return;
  }
}

}  // namespace

EFI_STATUS OpenCopyIndex(COPY_INDEX *Index, const VAR_STORE_INFO *Store, UINT64 MaxRecords) {
  memset(Index, 0, sizeof(*Index));
  UINT64 SlotBytes = ScratchSlotSize();
  UINT64 Slots = 16;
  while (Slots < 2 * MaxRecords + 2 && Slots * 2 * sizeof(UINT32) <= SlotBytes) Slots *= 2;
  if (Slots * sizeof(UINT32) > SlotBytes) return EFI_OUT_OF_RESOURCES;
  Index->Slots = static_cast<UINT32 *>(TakeScratch(Slots * sizeof(UINT32)));
  if (Index->Slots == nullptr) return EFI_OUT_OF_RESOURCES;
  memset(Index->Slots, 0, Slots * sizeof(UINT32));
  Index->Store = Store;
  Index->Mask = static_cast<UINT32>(Slots - 1);
  return EFI_SUCCESS;
}

void CloseCopyIndex(COPY_INDEX *Index) {
  if (Index->Slots != nullptr) ReleaseScratch(Index->Slots);
  Index->Slots = nullptr;
}

UINT8 *FindInCopyIndex(const COPY_INDEX *Index, const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Hash,
                       UINT64 *NameSize) {
  // Records that found no slot are not filed: the scan answers for them.
  if (Index->Overflowed) return FindVariableInStore(Name, Guid, NameSize, Index->Store);
  for (UINT32 Slot = Hash & Index->Mask; Index->Slots[Slot] != 0; Slot = (Slot + 1) & Index->Mask) {
    UINT8 *Record = RecordAt(Index, Slot);
    if (MatchRecord(Record, Name, Guid, NameSize, Index->Store)) return Record;
  }
  return nullptr;
}

void AddToCopyIndex(COPY_INDEX *Index, UINT8 *Record, const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Hash) {
  File(Index, Record, Hash, [&](const UINT8 *Filed) { return MatchRecord(Filed, Name, Guid, nullptr, Index->Store); });
}

UINT8 *FindRecordInCopyIndex(const COPY_INDEX *Index, const UINT8 *Record, UINT32 Hash) {
  const VAR_STORE_INFO *Store = Index->Store;
  if (Index->Overflowed) {
    for (UINT8 *R = FirstVariable(Store); R != nullptr; R = NextVariable(R, Store)) {
      if (SameName(R, Record, Store)) return R;
    }
    return nullptr;
  }
  for (UINT32 Slot = Hash & Index->Mask; Index->Slots[Slot] != 0; Slot = (Slot + 1) & Index->Mask) {
    UINT8 *Filed = RecordAt(Index, Slot);
    if (SameName(Filed, Record, Store)) return Filed;
  }
  return nullptr;
}

void AddRecordToCopyIndex(COPY_INDEX *Index, UINT8 *Record, UINT32 Hash) {
  File(Index, Record, Hash, [&](const UINT8 *Filed) { return SameName(Filed, Record, Index->Store); });
}

void IndexStoreRecords(COPY_INDEX *Index) {
  const VAR_STORE_INFO *Store = Index->Store;
  for (UINT8 *R = FirstVariable(Store); R != nullptr; R = NextVariable(R, Store)) {
    UINT32 Hash = 0;
    if (HashRecordName(R, Store, &Hash)) AddRecordToCopyIndex(Index, R, Hash);
  }
}
