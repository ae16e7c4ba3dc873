// Reading and writing the NVRAM area header of an image or of the area in flash, and the rules
// for choosing the area in use (the format itself: persistence/area_format.h).
#pragma once

#include "persistence/area_format.h"
#include "platform/flash_access_protocol.h"
#include "platform/uefi_types.h"

// Offset of the FFS file header behind the image's firmware volume headers; 0 when the image has
// no valid header.
UINT32 GetAreaHeaderEnd(const UINT8 *Image);
// The image's logical area state (the stored byte inverted); AREA_STATE_NONE without a header or
// with an erased state byte.
UINT8 GetAreaState(const UINT8 *Image);
// The same rules for an image of Limit bytes: a header counts as valid only when every field it is
// read from and its whole FFS file header (up to H + 24) lie inside the image, so nothing past
// Image + Limit is read. GetAreaHeaderEndWithin itself reads no byte at or past offset 232 (the
// last byte of the largest ExtHeaderSize field), whatever Limit is; GetAreaStateWithin reads the
// state byte at H + 23 besides. For Limit >= AREA_MIN_SIZE they agree with the unbounded forms.
UINT32 GetAreaHeaderEndWithin(const UINT8 *Image, UINT64 Limit);
UINT8 GetAreaStateWithin(const UINT8 *Image, UINT64 Limit);
// The logical state of the area at AreaAddress in flash, read through Flash; AREA_STATE_NONE when
// a read fails, the signature is missing or the state byte is erased.
UINT8 ReadFlashAreaState(FLASH_ACCESS_PROTOCOL *Flash, UINT64 AreaAddress, UINT32 StateOffset);
// Whether State marks an area whose data is valid and which is not deleted.
bool IsAreaStateValid(UINT8 State);
// Whether an area in StateA is to be used over one in StateB; BValid, when given, receives whether
// StateB is valid. False whenever StateA is not valid.
bool PreferArea(UINT8 StateA, UINT8 StateB, bool *BValid);
// True when the image already has a valid header recording Length; otherwise false, and with
// Rebuild a minimal header (in use) is written into the image. Length is the size of the image; the header is judged within it (GetAreaHeaderEndWithin). An
// image shorter than AREA_MIN_HEADER_SIZE cannot take a header: false, and nothing is written.
bool EnsureAreaHeader(UINT8 *Image, UINT64 Length, bool Rebuild);
// For a wanted state *Value of the area image at *Address: points *Address at the image's state
// byte and sets *Value to the byte to program there. EFI_INVALID_PARAMETER; EFI_DEVICE_ERROR
// when the image has no valid header.
EFI_STATUS GetStateUpdate(UINT8 **Address, UINT8 *Value);
