#include "store/store_traversal.h"

#include <string.h>

#include "platform/nvram_assert.h"
#include "store/le_bytes.h"
#include "store/variable_record.h"

void InitStoreCursors(VAR_STORE_INFO *Store) {
  UINT8 *End = StoreEnd(Store);
  UINT64 Offset = Store->FirstRecordOffset <= Store->ImageSize ? Store->FirstRecordOffset : Store->ImageSize;
  Store->FirstRecord = Store->Image + Offset;
  Store->GuidCount = 0;
  Store->LastRecordSize = 0;
  Store->GuidSlot0 = End - GUID_SLOT_SIZE;
  Store->EnumPosition = nullptr;
  Store->FreePointer = End;
  UINT8 *First = FirstVariable(Store);
  if (First != Store->FirstRecord) {
    if (First != nullptr) {
      Store->FirstRecord = First;
    } else if (!IsValidRecord(Store->FirstRecord, Store)) {
      Store->FreePointer = Store->FirstRecord;
    }
  }
  // The cursors always lie inside the image, in this order.
  NVRAM_ASSERT(Store->Image <= Store->FirstRecord && Store->FirstRecord <= Store->FreePointer &&
               Store->FreePointer <= End);
}

void FindStoreEnd(VAR_STORE_INFO *Store) {
  UINT8 *Record = Store->FirstRecord;
  if (!IsValidRecord(Record, Store)) return;
  UINT8 *Last = Record;
  UINT32 Largest = 0;
  for (UINT8 *R = Record; R != nullptr; R = NextRecord(R, Store)) {
    Last = R;
    if ((RecordFlags(R) & (RECORD_INLINE_GUID | RECORD_DATA_ONLY)) == 0 && R[RECORD_OFFSET_GUID] > Largest) {
      Largest = R[RECORD_OFFSET_GUID];
    }
  }
  Store->LastRecordSize = RecordSize(Last);
  Store->FreePointer = Last + RecordSize(Last);
  Store->GuidCount = static_cast<INT16>(Largest + 1);
  // A record whose write stopped before its signature still occupies the space its size claims.
  UINT8 *End = StoreEnd(Store);
  if (End - Store->FreePointer >= RECORD_OFFSET_SIZE + 2) {
    UINT16 Pending = ReadU16(Store->FreePointer + RECORD_OFFSET_SIZE);
    INT64 Room = static_cast<INT64>(Store->GuidSlot0 - Store->FreePointer) -
                 static_cast<INT64>(GUID_SLOT_SIZE) * Store->GuidCount;
    if (Pending != 0xFFFF && static_cast<INT64>(Pending) <= Room) {
      Store->LastRecordSize = static_cast<UINT16>(Store->LastRecordSize + Pending);
      Store->FreePointer += Pending;
    }
  }
  // Only valid records, each inside the image, were stepped over.
  NVRAM_ASSERT(Store->FirstRecord <= Store->FreePointer && Store->FreePointer <= End);
}

UINT8 *NextRecord(UINT8 *Record, const VAR_STORE_INFO *Store) {
  if (Record == nullptr || Record >= Store->FreePointer) return nullptr;
  UINT8 *P = Record;
  if (IsValidRecord(P, Store)) P += RecordSize(P);
  for (;;) {
    if (P >= Store->FreePointer) return nullptr;
    if (IsValidRecord(P, Store)) return P;
    // Step over an invalid record only while its size is plausible; garbage ends the walk.
    if (Store->FreePointer - P < static_cast<INT64>(RECORD_MIN_SIZE)) return nullptr;
    UINT16 Size = RecordSize(P);
    if (static_cast<UINT16>(Size - RECORD_MIN_SIZE) > RECORD_SIZE_SPAN || Size > Store->FreePointer - P) return nullptr;
    P += Size;
  }
}

UINT8 *NextVariable(UINT8 *Record, const VAR_STORE_INFO *Store) {
  do {
    Record = NextRecord(Record, Store);
  } while (Record != nullptr && !IsLiveHeadRecord(Record));
  return Record;
}

UINT8 *FirstVariable(const VAR_STORE_INFO *Store) {
  UINT8 *Record = Store->FirstRecord;
  if (IsValidRecord(Record, Store) && IsLiveHeadRecord(Record)) return Record;
  // An invalid first record (one whose write failed) is stepped over like any other while its
  // size is plausible, so the records written after it stay visible.
  return NextVariable(Record, Store);
}

UINT8 *FindVariableInStore(const CHAR16 *Name, const EFI_GUID *Guid, UINT64 *NameSize, const VAR_STORE_INFO *Store) {
  for (UINT8 *R = FirstVariable(Store); R != nullptr; R = NextVariable(R, Store)) {
    if (MatchRecord(R, Name, Guid, NameSize, Store)) return R;
  }
  return nullptr;
}
