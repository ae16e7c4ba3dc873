/*
 * Decodes the area header, in an image or in flash, into the offset of the FFS file header and a
 * logical state. The bounded check of the header is the base: image states, header repair and
 * state updates go through it, while the flash read tests just the signature and takes its state
 * offset from the caller.
 */
#include "persistence/area_header.h"

#include "store/le_bytes.h"

UINT32 GetAreaHeaderEndWithin(const UINT8 *Image, UINT64 Limit) {
  if (Limit < AREA_MIN_HEADER_SIZE) return 0;
  if (ReadU32(Image + FV_OFFSET_SIGNATURE) != FV_SIGNATURE) return 0;
  if (ReadU16(Image + FV_OFFSET_HEADER_LENGTH) != FV_HEADER_LENGTH) return 0;
  UINT32 ExtOffset = ReadU16(Image + FV_OFFSET_EXT_HEADER_OFFSET);
  if (ExtOffset == 0) return FV_HEADER_LENGTH;
  if (ExtOffset < EXT_HEADER_OFFSET_MIN || ExtOffset > EXT_HEADER_OFFSET_MAX) return 0;
  if (ExtOffset + EXT_HEADER_SIZE_FIELD + 4u > Limit) return 0;
  UINT32 ExtSize = ReadU32(Image + ExtOffset + EXT_HEADER_SIZE_FIELD);
  if (ExtSize < EXT_HEADER_SIZE_MIN || ExtSize > EXT_HEADER_SIZE_MAX) return 0;
  // The end is rounded up to 8 bytes: offset 72 with size 20 ends at 92 and gives 96. The largest
  // accepted values, 212 + 160, give 376, so H + 24 never exceeds 400.
  UINT32 H = (ExtOffset + ExtSize + 7u) & ~7u;
  if (H + FFS_FILE_HEADER_SIZE > Limit) return 0;
  return H;
}

UINT8 GetAreaStateWithin(const UINT8 *Image, UINT64 Limit) {
  UINT32 H = GetAreaHeaderEndWithin(Image, Limit);
  if (H == 0) return AREA_STATE_NONE;
  UINT8 Stored = Image[H + FFS_STATE_OFFSET];
  return Stored == 0xFF ? AREA_STATE_NONE : static_cast<UINT8>(~Stored);
}

UINT32 GetAreaHeaderEnd(const UINT8 *Image) { return GetAreaHeaderEndWithin(Image, ~static_cast<UINT64>(0)); }

UINT8 GetAreaState(const UINT8 *Image) { return GetAreaStateWithin(Image, ~static_cast<UINT64>(0)); }

UINT8 ReadFlashAreaState(FLASH_ACCESS_PROTOCOL *Flash, UINT64 AreaAddress, UINT32 StateOffset) {
  UINT8 Signature[4];
  UINT8 Stored = 0xFF;
  if (EFI_ERROR(Flash->Read(AreaAddress + FV_OFFSET_SIGNATURE, sizeof(Signature), Signature))) {
    return AREA_STATE_NONE;
  }
  if (ReadU32(Signature) != FV_SIGNATURE) return AREA_STATE_NONE;
  if (EFI_ERROR(Flash->Read(AreaAddress + StateOffset, 1, &Stored))) return AREA_STATE_NONE;
  return Stored == 0xFF ? AREA_STATE_NONE : static_cast<UINT8>(~Stored);
}

// Superseded (0x1F) passes, as its data bit is set; AREA_STATE_NONE (0x20) fails both tests.
// PreferArea ranks the deleted areas itself.
bool IsAreaStateValid(UINT8 State) { return (State & EFI_FILE_DATA_VALID) != 0 && (State & 0xE0u) == 0; }

bool PreferArea(UINT8 StateA, UINT8 StateB, bool *BValid) {
  bool AValid = IsAreaStateValid(StateA);
  bool BIsValid = IsAreaStateValid(StateB);
  if (BValid != nullptr) *BValid = BIsValid;
  if (!AValid) return false;
  if (!BIsValid) return true;
  if (StateB & EFI_FILE_DELETED) return true;
  if (StateA & EFI_FILE_DELETED) return false;
  // An in-use A (0x0F) loses to a B not yet marked for update (0x07), but wins when both are
  // marked.
  if (StateA & EFI_FILE_MARKED_FOR_UPDATE) return (StateB & EFI_FILE_MARKED_FOR_UPDATE) != 0;
  return true;
}

bool EnsureAreaHeader(UINT8 *Image, UINT64 Length, bool Rebuild) {
  if (GetAreaHeaderEndWithin(Image, Length) != 0 && ReadU64(Image + FV_OFFSET_LENGTH) == Length) return true;
  if (Rebuild && Length >= AREA_MIN_HEADER_SIZE) {
    WriteU32(Image + FV_OFFSET_SIGNATURE, FV_SIGNATURE);
    WriteU16(Image + FV_OFFSET_HEADER_LENGTH, FV_HEADER_LENGTH);
    WriteU16(Image + FV_OFFSET_EXT_HEADER_OFFSET, 0);
    WriteU64(Image + FV_OFFSET_LENGTH, Length);
    // With the extension offset zeroed the header ends at 72, so the state byte is at 95; in use
    // (0x0F) is stored as 0xF0.
    Image[FV_HEADER_LENGTH + FFS_STATE_OFFSET] = static_cast<UINT8>(~AREA_STATE_IN_USE);
  }
  return false;
}

EFI_STATUS GetStateUpdate(UINT8 **Address, UINT8 *Value) {
  if (Value == nullptr) return EFI_INVALID_PARAMETER;
  if (Address == nullptr || *Address == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 H = GetAreaHeaderEnd(*Address);
  if (H == 0) return EFI_DEVICE_ERROR;
  // The AND keeps already cleared bits cleared, as programming cannot set them: wanted 0x0C over
  // stored 0xF8 gives 0xF3 & 0xF8 = 0xF0.
  UINT8 *State = *Address + H + FFS_STATE_OFFSET;
  *Value = static_cast<UINT8>(~*Value & *State);
  *Address = State;
  return EFI_SUCCESS;
}
