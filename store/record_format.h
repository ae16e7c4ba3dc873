// The variable record: the unit in which every variable is kept in a store image.
//
//   offset 0  Signature "NVAR"
//   offset 4  Size (u16): the whole record
//   offset 6  Next (u24): offset to the next record of the chain, 0xFFFFFF while erased
//   offset 9  Flags
//   then      GUID index (1 byte) or inline GUID (16 bytes), name, data (head record)
//             or data alone (data-only record); an optional extension area ends the record.
//
// The GUID table grows down from the end of the store image: slot I (16 bytes, the GUID's
// little-endian encoding) starts GUID_SLOT_SIZE * (I + 1) bytes before the image's end. Every size
// and limit of the format is named here once; docs/format.md draws the same layout.
#pragma once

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

// A GUID in an image: an inline GUID of a record, or one slot of the GUID table.
#define GUID_SLOT_SIZE 16u
// Where a head record's name starts: after its one-byte GUID index, or after its inline GUID.
#define RECORD_NAME_OFFSET_INDEXED (RECORD_OFFSET_GUID + 1u)
#define RECORD_NAME_OFFSET_INLINE (RECORD_OFFSET_GUID + GUID_SLOT_SIZE)
// Span of the Size values a valid record may carry, counted from RECORD_MIN_SIZE: a size whose
// excess over RECORD_MIN_SIZE (as a u16) is larger is implausible.
#define RECORD_SIZE_SPAN (RECORD_MAX_SIZE - RECORD_MIN_SIZE)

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
// The extension's own size (u16) is its last two bytes.
#define EXT_OFFSET_SIZE_FROM_END 2u

// Bytes that always stay free between the records and the GUID table, besides one free slot.
#define STORE_TABLE_GAP 10u
// Largest value of one variable.
#define VARIABLE_DATA_MAX_SIZE 65535u
// What QueryVariableInfo counts against one record besides its data: header, GUID index and the
// shortest name a variable can have.
#define VARIABLE_RECORD_OVERHEAD 26u

#define GUID_TABLE_SLOTS 256
