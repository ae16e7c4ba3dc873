// The NVRAM area header: a firmware volume header, one FFS file header whose State byte tells
// the area's role, then the variable records. States are stored inverted, since flash programming
// can only clear bits.
//
// Every offset, size and state value of the area format is named here once; docs/format.md
// draws the same layout.
#pragma once

#define FV_OFFSET_LENGTH 32
#define FV_OFFSET_SIGNATURE 40
#define FV_OFFSET_HEADER_LENGTH 48
#define FV_OFFSET_EXT_HEADER_OFFSET 52
#define FV_SIGNATURE 0x4856465Fu  // "_FVH"
#define FV_HEADER_LENGTH 72u
// The optional firmware volume extension header: where it may start and how large it may be.
#define EXT_HEADER_OFFSET_MIN FV_HEADER_LENGTH
#define EXT_HEADER_OFFSET_MAX 212u
#define EXT_HEADER_SIZE_FIELD 16u  // offset of ExtHeaderSize inside the extension header
#define EXT_HEADER_SIZE_MIN 20u
#define EXT_HEADER_SIZE_MAX 160u
#define FFS_FILE_HEADER_SIZE 24u
#define FFS_STATE_OFFSET 23u

#define EFI_FILE_HEADER_CONSTRUCTION 0x01u
#define EFI_FILE_HEADER_VALID 0x02u
#define EFI_FILE_DATA_VALID 0x04u
#define EFI_FILE_MARKED_FOR_UPDATE 0x08u
#define EFI_FILE_DELETED 0x10u
#define EFI_FILE_HEADER_INVALID 0x20u

// Logical states in use.
#define AREA_STATE_IN_USE 0x0Fu
#define AREA_STATE_NOT_ADOPTED 0x07u
#define AREA_STATE_REBUILDING 0x03u
#define AREA_STATE_SUPERSEDED 0x1Fu
#define AREA_STATE_NONE 0x20u

// Smallest image whose header fields (the longest header end plus its FFS file header) all lie inside.
#define AREA_MIN_SIZE 400u
// Smallest image that can hold a header at all: the firmware volume header and one FFS file header.
#define AREA_MIN_HEADER_SIZE (FV_HEADER_LENGTH + FFS_FILE_HEADER_SIZE)
