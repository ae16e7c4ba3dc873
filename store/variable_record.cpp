/*
 * Decodes single records of a store image and decides which of them can be believed. IsValidRecord
 * is the gate: it bounds a record by the store's free pointer, and the chain walk and
 * GetRecordData rest on it. The readers of extension, GUID, name and attributes do not repeat that
 * check, so they need a record that has already passed it. A value is found by walking from the
 * head record, which holds name and GUID, along the Next links to the last data-only record.
 * Nothing here writes to the image, and returned pointers point into it.
 */
#include "store/variable_record.h"

#include <string.h>

#include "store/le_bytes.h"

namespace {

// Bytes between Record and the store's free pointer; negative when Record lies at or after it.
INT64 BytesBeforeFree(const UINT8 *Record, const VAR_STORE_INFO *Store) {
  return static_cast<INT64>(Store->FreePointer - Record);
}

}  // namespace

UINT16 RecordExtensionSize(const UINT8 *Record) {
  if ((RecordFlags(Record) & RECORD_EXTENSION) == 0) return 0;
  // The extension ends with its own 16-bit size, so it is located from the record's end: in a
  // 60-byte record the size is read at offset 58.
  return ReadU16(Record + RecordSize(Record) - 2);
}

const UINT8 *RecordExtension(const UINT8 *Record) {
  UINT16 ExtSize = RecordExtensionSize(Record);
  UINT16 Size = RecordSize(Record);
  // The size field alone takes 2 bytes, and an extension must not reach back into the header. The
  // 0 returned for a record without an extension also ends here.
  if (ExtSize < 2 || ExtSize > Size - RECORD_HEADER_SIZE) return nullptr;
  return Record + Size - ExtSize;
}

bool IsValidRecord(const UINT8 *Record, const VAR_STORE_INFO *Store) {
  if (Record == nullptr || Store == nullptr) return false;
  // No valid record is shorter than 11 bytes; refusing early keeps every read below the free pointer.
  INT64 Room = BytesBeforeFree(Record, Store);
  // The difference is signed, so a record at or past the free pointer gives 0 or less and fails
  // here instead of wrapping to a huge room.
  if (Room < static_cast<INT64>(RECORD_MIN_SIZE)) return false;
  if (RecordSignature(Record) != RECORD_SIGNATURE) return false;
  UINT8 Flags = RecordFlags(Record);
  // Erased flash reads 0xFF, so this is a header whose flags were not programmed.
  if (Flags == 0xFF) return false;
  UINT16 Size = RecordSize(Record);
  // A size below 11 wraps to the top of the 16-bit range (5 becomes 65530), so one comparison
  // bounds the size from both sides.
  if (static_cast<UINT16>(Size - RECORD_MIN_SIZE) > RECORD_SIZE_SPAN) return false;
  // Must come before the checksum, which reads Size bytes.
  if (static_cast<INT64>(Size) > Room) return false;
  // A deleted record is not checked: clearing its valid flag changed a byte the checksum covers.
  if ((Flags & (RECORD_EXTENSION | RECORD_VALID)) == (RECORD_EXTENSION | RECORD_VALID) &&
      ComputeRecordChecksum(Record) != 0) {
    return false;
  }
  // Deleted records and those without an extension pass on signature, flags and size alone, so a
  // caller that wants a live one tests the valid flag itself.
  return true;
}

// The stored checksum byte is part of the sum, so an intact record yields 0. If the covered bytes
// sum to 0xF0, the result is 0x10.
UINT8 ComputeRecordChecksum(const UINT8 *Record) {
  if ((RecordFlags(Record) & RECORD_EXTENSION) == 0) return 0;
  const UINT8 *Ext = RecordExtension(Record);
  if (Ext == nullptr || (Ext[EXT_OFFSET_FLAGS] & EXT_CHECKSUM) == 0) return 0;
  UINT16 Size = RecordSize(Record);
  // The signature and the Next field stay out of the sum, so a link programmed later does not
  // invalidate the record.
  UINT8 Sum = static_cast<UINT8>(Record[RECORD_OFFSET_SIZE] + Record[RECORD_OFFSET_SIZE + 1] +
                                 Record[RECORD_OFFSET_FLAGS]);
  for (UINT32 I = RECORD_HEADER_SIZE; I < Size; ++I) Sum = static_cast<UINT8>(Sum + Record[I]);
  return static_cast<UINT8>(0 - Sum);
}

// Next counts from the record itself. For a 40-byte record with 100 bytes of room, links from 40
// to 100 pass; 100 lands on the free pointer, where IsValidRecord then refuses the target.
bool HasUsableLink(const UINT8 *Record, const VAR_STORE_INFO *Store) {
  UINT32 Next = RecordNext(Record);
  if (Next == RECORD_NO_NEXT) return false;
  INT64 Room = BytesBeforeFree(Record, Store);
  return Next >= RecordSize(Record) && static_cast<INT64>(Next) <= Room;
}

UINT8 *GetLastRecord(UINT8 *Record, const VAR_STORE_INFO *Store) {
  if (!IsValidRecord(Record, Store)) return nullptr;
  UINT8 *Current = Record;
  // A link is followed only to a valid data-only record; one that leads anywhere else (a write
  // cut short, a link torn while it was programmed) ends the chain at the record holding it.
  while (HasUsableLink(Current, Store)) {
    // A usable link skips at least the current record's size, so the walk moves forward and must
    // end.
    UINT8 *Next = Current + RecordNext(Current);
    if (!IsValidRecord(Next, Store) || (RecordFlags(Next) & RECORD_DATA_ONLY) == 0) break;
    Current = Next;
  }
  return Current;
}

UINT8 *GetRecordData(UINT8 *Record, UINT64 NameSize, UINT64 *DataSize, const VAR_STORE_INFO *Store) {
  UINT8 *Last = GetLastRecord(Record, Store);
  if (Last == nullptr) return nullptr;
  // A data-only record has neither GUID nor name, so its data starts right behind the header;
  // NameSize counts only while the head record is still the last one.
  UINT64 Offset = (RecordFlags(Last) & RECORD_DATA_ONLY) ? RECORD_HEADER_SIZE : RecordNameOffset(Last) + NameSize;
  UINT64 Size = RecordSize(Last);
  UINT64 ExtSize = RecordExtensionSize(Last);
  // A name or an extension that claims more than the record holds leaves no readable data.
  if (Offset > Size || ExtSize > Size - Offset) return nullptr;
  // With Size 60, Offset 20 and ExtSize 4 the value has 36 bytes. A result of 0 is still readable
  // data, not a failure.
  if (DataSize != nullptr) *DataSize = Size - ExtSize - Offset;
  return Last + Offset;
}

EFI_STATUS GetRecordAttributes(const UINT8 *Record, const VAR_STORE_INFO *Store, UINT32 *Attributes) {
  if (Record == nullptr || Store == nullptr || Attributes == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 Flags = RecordFlags(Record);
  if (Flags & RECORD_DATA_ONLY) return EFI_INVALID_PARAMETER;
  UINT32 Value = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  if (Flags & RECORD_RUNTIME) Value |= EFI_VARIABLE_RUNTIME_ACCESS;
  // Volatility belongs to the whole store; the record has no say in it.
  if (Store->StoreFlags & STORE_NON_VOLATILE) Value |= EFI_VARIABLE_NON_VOLATILE;
  if (Flags & RECORD_HW_ERROR) Value |= EFI_VARIABLE_HARDWARE_ERROR_RECORD;
  if (Flags & RECORD_AUTHENTICATED) {
    const UINT8 *Ext = RecordExtension(Record);
    if (Ext != nullptr) Value |= Ext[EXT_OFFSET_FLAGS] & EXT_AUTH_ATTRIBUTES;
  }
  *Attributes = Value;
  return EFI_SUCCESS;
}

const UINT8 *GetRecordGuid(const UINT8 *Record, const VAR_STORE_INFO *Store) {
  if (RecordFlags(Record) & RECORD_INLINE_GUID) {
    // A record too short to hold its inline GUID names none.
    if (RecordSize(Record) < RECORD_OFFSET_GUID + GUID_SLOT_SIZE) return nullptr;
    return Record + RECORD_OFFSET_GUID;
  }
  // A slot outside the image (an index too large for a small image) names no GUID.
  UINT64 Below = static_cast<UINT64>(GUID_SLOT_SIZE) * Record[RECORD_OFFSET_GUID];
  // The table grows downwards from GuidSlot0: index 3 lies 48 bytes below it. Testing ImageSize
  // first keeps the subtraction from wrapping.
  if (Store->ImageSize < GUID_SLOT_SIZE || Below > Store->ImageSize - GUID_SLOT_SIZE) return nullptr;
  return Store->GuidSlot0 - Below;
}

bool MatchRecord(const UINT8 *Record, const CHAR16 *Name, const EFI_GUID *Guid, UINT64 *NameSize,
                 const VAR_STORE_INFO *Store) {
  if (Record == nullptr || Name == nullptr || Guid == nullptr || Store == nullptr) return false;
  UINT32 NameOffset = RecordNameOffset(Record);
  const UINT8 *Stored = Record + NameOffset;
  INT64 Left = static_cast<INT64>(RecordSize(Record)) - NameOffset;
  bool Narrow = (RecordFlags(Record) & RECORD_NARROW_NAME) != 0;
  INT64 Unit = Narrow ? 1 : 2;
  UINT64 Chars = 0;
  for (;;) {
    // Left is signed and checked before each character, so a name without a terminator, or a
    // record shorter than its name offset, ends as no match.
    if (Left < Unit) return false;
    CHAR16 S = Narrow ? static_cast<CHAR16>(Stored[0]) : ReadChar16(Stored);
    CHAR16 Q = Name[Chars];
    // A terminator in Name either matches the stored one or differs and returns, so Name is not
    // read past its end.
    if (S != Q) return false;
    if (S == 0) break;
    Stored += Unit;
    Left -= Unit;
    ++Chars;
  }
  const UINT8 *RecordGuid = GetRecordGuid(Record, Store);
  if (RecordGuid == nullptr || !GuidBytesEqual(RecordGuid, Guid)) return false;
  // The size includes the terminator: a four-letter name takes 5 bytes narrow and 10 wide.
  if (NameSize != nullptr) *NameSize = (Chars + 1) * static_cast<UINT64>(Unit);
  return true;
}

bool IsSameVariable(const UINT8 *RecordA, const VAR_STORE_INFO *StoreA, const UINT8 *RecordB,
                    const VAR_STORE_INFO *StoreB) {
  UINT8 FlagsA = RecordFlags(RecordA);
  if ((FlagsA ^ RecordFlags(RecordB)) & RECORD_NARROW_NAME) return false;
  if ((StoreA->StoreFlags ^ StoreB->StoreFlags) & STORE_NON_VOLATILE) return false;
  const UINT8 *GuidA = GetRecordGuid(RecordA, StoreA);
  const UINT8 *GuidB = GetRecordGuid(RecordB, StoreB);
  // The GUID bytes are compared, not the way they are stored, so an inline GUID can equal one from
  // a table.
  if (GuidA == nullptr || GuidB == nullptr || memcmp(GuidA, GuidB, GUID_SLOT_SIZE) != 0) return false;
  UINT32 OffA = RecordNameOffset(RecordA);
  UINT32 OffB = RecordNameOffset(RecordB);
  INT64 LeftA = static_cast<INT64>(RecordSize(RecordA)) - OffA;
  INT64 LeftB = static_cast<INT64>(RecordSize(RecordB)) - OffB;
  INT64 Bound = LeftA < LeftB ? LeftA : LeftB;
  INT64 Unit = (FlagsA & RECORD_NARROW_NAME) ? 1 : 2;
  const UINT8 *A = RecordA + OffA;
  const UINT8 *B = RecordB + OffB;
  // Bound is the shorter remainder, so neither record is read past its end; running out before a
  // common terminator counts as different.
  for (INT64 I = 0; I + Unit <= Bound; I += Unit) {
    UINT16 CA = Unit == 1 ? A[I] : ReadU16(A + I);
    UINT16 CB = Unit == 1 ? B[I] : ReadU16(B + I);
    if (CA != CB) return false;
    if (CA == 0) return true;
  }
  return false;
}
