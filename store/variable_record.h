// Reading the fields of a variable record in a store image, and the record-level checks.
#pragma once

#include "platform/uefi_types.h"
#include "store/le_bytes.h"
#include "store/record_format.h"
#include "store/store_info.h"

// Field access of a record in an image.
inline UINT32 RecordSignature(const UINT8 *Record) { return ReadU32(Record + RECORD_OFFSET_SIGNATURE); }
inline UINT16 RecordSize(const UINT8 *Record) { return ReadU16(Record + RECORD_OFFSET_SIZE); }
inline UINT32 RecordNext(const UINT8 *Record) { return ReadU24(Record + RECORD_OFFSET_NEXT); }
inline UINT8 RecordFlags(const UINT8 *Record) { return Record[RECORD_OFFSET_FLAGS]; }
// Offset of a head record's name: after the GUID index or the inline GUID.
inline UINT32 RecordNameOffset(const UINT8 *Record) {
  return (RecordFlags(Record) & RECORD_INLINE_GUID) ? RECORD_NAME_OFFSET_INLINE : RECORD_NAME_OFFSET_INDEXED;
}
// Size of the extension area, 0 without one.
UINT16 RecordExtensionSize(const UINT8 *Record);
// Start of the extension area, or none when the record has none or its size field is implausible.
const UINT8 *RecordExtension(const UINT8 *Record);
// A head record (not data-only) whose valid flag is still set.
inline bool IsLiveHeadRecord(const UINT8 *Record) {
  return (RecordFlags(Record) & (RECORD_VALID | RECORD_DATA_ONLY)) == RECORD_VALID;
}

// Whether Record is a whole record below the free pointer: signature, plausible size and, for a
// live record with a checksum, a checksum that adds up. False for null arguments.
bool IsValidRecord(const UINT8 *Record, const VAR_STORE_INFO *Store);
// The byte that makes a record's covered bytes sum to 0; 0 for a record without a checksum.
UINT8 ComputeRecordChecksum(const UINT8 *Record);
// The last record of Record's chain (the one holding the latest value), following links only to
// valid data-only records; null when Record itself is not valid.
UINT8 *GetLastRecord(UINT8 *Record, const VAR_STORE_INFO *Store);
// Whether the record's Next field holds a link that stays inside the record's store: behind the
// record and no later than the free pointer.
bool HasUsableLink(const UINT8 *Record, const VAR_STORE_INFO *Store);
// The latest value of the variable whose head record is Record (NameSize: its stored name's size),
// its size in DataSize when given; null when the chain holds no readable data. Points into the image.
UINT8 *GetRecordData(UINT8 *Record, UINT64 NameSize, UINT64 *DataSize, const VAR_STORE_INFO *Store);
// The UEFI attributes of a head record in Store; EFI_INVALID_PARAMETER for a data-only record or
// a null argument (Attributes untouched).
EFI_STATUS GetRecordAttributes(const UINT8 *Record, const VAR_STORE_INFO *Store, UINT32 *Attributes);
// Whether Record stores Name (in either name width) and Guid; on a match NameSize, when given,
// receives the stored name's size. False for null arguments or an unterminated name.
bool MatchRecord(const UINT8 *Record, const CHAR16 *Name, const EFI_GUID *Guid, UINT64 *NameSize,
                 const VAR_STORE_INFO *Store);
// Whether two head records (of the same or different stores) name the same variable: same name
// width, GUID, name and non-volatility.
bool IsSameVariable(const UINT8 *RecordA, const VAR_STORE_INFO *StoreA, const UINT8 *RecordB,
                    const VAR_STORE_INFO *StoreB);
// The 16 GUID bytes of a head record, inline or in Store's GUID table; null when they lie
// outside the record or the image.
const UINT8 *GetRecordGuid(const UINT8 *Record, const VAR_STORE_INFO *Store);
