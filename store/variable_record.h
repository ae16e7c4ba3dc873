// The variable record: the unit in which every variable is kept in a store image.
//
//   offset 0  Signature "NVAR"
//   offset 4  Size (u16): the whole record
//   offset 6  Next (u24): offset to the next record of the chain, 0xFFFFFF while erased
//   offset 9  Flags
//   then      GUID index (1 byte) or inline GUID (16 bytes), name, data (head record)
//             or data alone (data-only record); an optional extension area ends the record.
#pragma once

#include "platform/uefi_types.h"
#include "store/store_info.h"

#define RECORD_SIGNATURE 0x5241564Eu
#define RECORD_HEADER_SIZE 10u
#define RECORD_NO_NEXT 0xFFFFFFu
#define RECORD_MIN_SIZE 11u
#define RECORD_MAX_SIZE 65534u

#define RECORD_OFFSET_SIGNATURE 0
#define RECORD_OFFSET_SIZE 4
#define RECORD_OFFSET_NEXT 6
#define RECORD_OFFSET_FLAGS 9
#define RECORD_OFFSET_GUID 10

#define RECORD_RUNTIME 0x01u
#define RECORD_NARROW_NAME 0x02u
#define RECORD_INLINE_GUID 0x04u
#define RECORD_DATA_ONLY 0x08u
#define RECORD_EXTENSION 0x10u
#define RECORD_HW_ERROR 0x20u
#define RECORD_AUTHENTICATED 0x40u
#define RECORD_VALID 0x80u

// Extension area, counted from its first byte.
#define EXT_CHECKSUM 0x01u
#define EXT_AUTH_ATTRIBUTES 0x30u
#define EXT_OFFSET_FLAGS 0
#define EXT_OFFSET_COUNT 1
#define EXT_OFFSET_DIGEST 9
#define EXT_AUTH_HEAD_SIZE 43u
#define EXT_AUTH_DATA_SIZE 11u

#define GUID_TABLE_SLOTS 256

// Field access of a record in an image.
inline UINT32 RecordSignature(const UINT8 *Record) { return static_cast<UINT32>(Record[0]) |
    (static_cast<UINT32>(Record[1]) << 8) | (static_cast<UINT32>(Record[2]) << 16) |
    (static_cast<UINT32>(Record[3]) << 24); }
inline UINT16 RecordSize(const UINT8 *Record) {
  return static_cast<UINT16>(Record[RECORD_OFFSET_SIZE] | (Record[RECORD_OFFSET_SIZE + 1] << 8));
}
inline UINT32 RecordNext(const UINT8 *Record) {
  return static_cast<UINT32>(Record[6]) | (static_cast<UINT32>(Record[7]) << 8) |
         (static_cast<UINT32>(Record[8]) << 16);
}
inline UINT8 RecordFlags(const UINT8 *Record) { return Record[RECORD_OFFSET_FLAGS]; }
// Offset of a head record's name: after the GUID index or the inline GUID.
inline UINT32 RecordNameOffset(const UINT8 *Record) {
  return (RecordFlags(Record) & RECORD_INLINE_GUID) ? 26u : 11u;
}
// Size of the extension area, 0 without one.
UINT16 RecordExtensionSize(const UINT8 *Record);
// Start of the extension area, or none when the record has none or its size field is implausible.
const UINT8 *RecordExtension(const UINT8 *Record);
inline bool IsLiveHeadRecord(const UINT8 *Record) {
  return (RecordFlags(Record) & (RECORD_VALID | RECORD_DATA_ONLY)) == RECORD_VALID;
}

bool IsValidRecord(const UINT8 *Record, const VAR_STORE_INFO *Store);
UINT8 ComputeRecordChecksum(const UINT8 *Record);
UINT8 *GetLastRecord(UINT8 *Record, const VAR_STORE_INFO *Store);
// Whether the record's Next field holds a link that stays inside the record's store: behind the
// record and no later than the free pointer.
bool HasUsableLink(const UINT8 *Record, const VAR_STORE_INFO *Store);
UINT8 *GetRecordData(UINT8 *Record, UINT64 NameSize, UINT64 *DataSize, const VAR_STORE_INFO *Store);
EFI_STATUS GetRecordAttributes(const UINT8 *Record, const VAR_STORE_INFO *Store, UINT32 *Attributes);
bool MatchRecord(const UINT8 *Record, const CHAR16 *Name, const EFI_GUID *Guid, UINT64 *NameSize,
                 const VAR_STORE_INFO *Store);
bool IsSameVariable(const UINT8 *RecordA, const VAR_STORE_INFO *StoreA, const UINT8 *RecordB,
                    const VAR_STORE_INFO *StoreB);
const UINT8 *GetRecordGuid(const UINT8 *Record, const VAR_STORE_INFO *Store);
