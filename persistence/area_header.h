// The NVRAM area header: a firmware volume header, one FFS file header whose State byte tells
// the area's role, then the variable records. States are stored inverted, since flash programming
// can only clear bits.
#pragma once

#include "platform/flash_access_protocol.h"
#include "platform/uefi_types.h"

#define FV_OFFSET_LENGTH 32
#define FV_OFFSET_SIGNATURE 40
#define FV_OFFSET_HEADER_LENGTH 48
#define FV_OFFSET_EXT_HEADER_OFFSET 52
#define FV_SIGNATURE 0x4856465Fu  // "_FVH"
#define FV_HEADER_LENGTH 72u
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

UINT32 GetAreaHeaderEnd(const UINT8 *Image);
UINT8 GetAreaState(const UINT8 *Image);
// The same rules for an image of Limit bytes: a header counts as valid only when every field it is
// read from and its whole FFS file header (up to H + 24) lie inside the image, so nothing past
// Image + Limit is read. GetAreaHeaderEndWithin itself reads no byte at or past offset 232 (the
// last byte of the largest ExtHeaderSize field), whatever Limit is; GetAreaStateWithin reads the
// state byte at H + 23 besides. For Limit >= AREA_MIN_SIZE they agree with the unbounded forms.
UINT32 GetAreaHeaderEndWithin(const UINT8 *Image, UINT64 Limit);
UINT8 GetAreaStateWithin(const UINT8 *Image, UINT64 Limit);
UINT8 ReadFlashAreaState(FLASH_ACCESS_PROTOCOL *Flash, UINT64 AreaAddress, UINT32 StateOffset);
bool IsAreaStateValid(UINT8 State);
bool PreferArea(UINT8 StateA, UINT8 StateB, bool *BValid);
// Length is the size of the image; the header is judged within it (GetAreaHeaderEndWithin). An
// image shorter than AREA_MIN_HEADER_SIZE cannot take a header: false, and nothing is written.
bool EnsureAreaHeader(UINT8 *Image, UINT64 Length, bool Rebuild);
EFI_STATUS GetStateUpdate(UINT8 **Address, UINT8 *Value);
