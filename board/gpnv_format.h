// The GPNV record format: the records the board keeps in its general-purpose non-volatile flash
// area, one per protected board variable value, back to back from the start of the area.
//
//   offset 0  4 bytes  Signature "GPNV"
//   offset 4  2 bytes  Length of the whole record (little-endian)
//   offset 6  1 byte   State: 1 live, 0 dead (superseded or deleted)
//   offset 7  n bytes  Name in ASCII, NUL-terminated
//   then               Data, Length - 7 - n bytes
//
// The first position that does not start with the signature (erased flash reads 0xFF) is the free
// position. The vendor GUID is not recorded: a record is known by its name.
#pragma once

#include "platform/uefi_types.h"

#define GPNV_SIGNATURE 0x564E5047u  // "GPNV"
#define GPNV_HEADER_SIZE 7u
#define GPNV_LENGTH_OFFSET 4u
#define GPNV_STATE_OFFSET 6u
#define GPNV_NAME_OFFSET 7u
#define GPNV_STATE_LIVE 1u
#define GPNV_STATE_DEAD 0u
#define GPNV_AREA_BASE 0xFF020000ull
#define GPNV_AREA_SIZE 0x10000ull

// The collection marker: set while the area is being rewritten.
#define GPNV_GARBAGE_GUID_INIT {0x607005D5, 0x3F75, 0x4B2E, {0x98, 0xF0, 0x85, 0xBA, 0x66, 0x79, 0x7A, 0x3E}}
#define GPNV_GARBAGE_VALUE 0xA1201379u
#define GPNV_GARBAGE_ATTRIBUTES 0x07u
