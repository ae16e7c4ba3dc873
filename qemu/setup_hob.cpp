/*
 * Copies a HOB list and inserts one GUID HOB just before its end marker. HobListSize walks the
 * list by each HOB's Length and gives the size that BuildHobListWithSetupHob needs. A result of 0
 * must not be passed on, since the body length is that size minus eight.
 */
#include "qemu/setup_hob.h"

#include <string.h>

#include "persistence/store_setup.h"
#include "store/le_bytes.h"

namespace {

constexpr UINTN kHobHeaderSize = 8;
constexpr UINT16 kHandoffInfoTableType = 0x0001;
constexpr UINTN kHandoffEndOfHobListOffset = 48;

}  // namespace

UINTN HobListSize(const UINT8 *List, UINTN MaxSize) {
  UINTN Offset = 0;
  while (Offset + kHobHeaderSize <= MaxSize) {
    const UINT16 Type = ReadU16(List + Offset);
    const UINT16 Length = ReadU16(List + Offset + 2);
    if (Type == EFI_HOB_TYPE_END_OF_HOB_LIST) return Offset + kHobHeaderSize;
    // A Length of 0 would otherwise keep the walk on the same HOB forever.
    if (Length < kHobHeaderSize) return 0;
    Offset += Length;
  }
  return 0;
}

void BuildHobListWithSetupHob(const UINT8 *List, UINTN ListSize, const SETUP_HOB_FIELDS *Fields, UINT8 *Copy) {
  const UINTN Body = ListSize - kHobHeaderSize;
  memcpy(Copy, List, Body);
  UINT8 *Hob = Copy + Body;
  memset(Hob, 0, SETUP_HOB_LENGTH);
  WriteU16(Hob, EFI_HOB_TYPE_GUID_EXTENSION);
  WriteU16(Hob + 2, SETUP_HOB_LENGTH);
  memcpy(Hob + kHobHeaderSize, &NVRAM_HOB_GUID, sizeof(EFI_GUID));
  WriteU64(Hob + NVRAM_HOB_OFFSET_MAIN_AREA, Fields->MainArea);
  WriteU64(Hob + NVRAM_HOB_OFFSET_BACKUP_AREA, Fields->BackupArea);
  WriteU32(Hob + NVRAM_HOB_OFFSET_AREA_SIZE, Fields->AreaSize);
  WriteU32(Hob + NVRAM_HOB_OFFSET_FLAGS, Fields->NvramFlags);
  UINT8 *End = Hob + SETUP_HOB_LENGTH;
  memcpy(End, List + Body, kHobHeaderSize);
  if (Body >= kHandoffEndOfHobListOffset + 8 && ReadU16(Copy) == kHandoffInfoTableType) {
    // The copied hand-off table still points to the old list's end, so it gets the absolute
    // address of the new one; the copy must therefore stay where it was built.
    WriteU64(Copy + kHandoffEndOfHobListOffset, static_cast<UINT64>(reinterpret_cast<UINTN>(End)));
  }
}

static_assert(SETUP_HOB_LENGTH >= NVRAM_HOB_SIZE && SETUP_HOB_LENGTH % 8 == 0);
