// The set-up HOB of the QEMU board. The firmware that loads the driver on this board has no
// earlier-phase module of ours, so the board layer stands in for it: it hands the driver a copy
// of the firmware's HOB list with the set-up HOB (NVRAM_HOB_GUID) added before the end of the
// list, which the driver then finds exactly as it would on the real board.
#pragma once

#include "platform/uefi_types.h"

struct SETUP_HOB_FIELDS {
  UINT64 MainArea;
  UINT64 BackupArea;
  UINT32 AreaSize;
  UINT32 NvramFlags;
};

// HOB lengths are multiples of 8.
#define SETUP_HOB_LENGTH 56u

// Bytes of List up to and including its end-of-list HOB; 0 when a HOB shorter than its header
// (or longer than MaxSize allows) comes before the end.
UINTN HobListSize(const UINT8 *List, UINTN MaxSize);

// Writes into Copy (ListSize + SETUP_HOB_LENGTH bytes; ListSize from HobListSize) the HOBs of
// List, then the set-up HOB with Fields, then List's end-of-list HOB. A first HOB that is the
// hand-off information table gets its end-of-list address pointed at the copy's end HOB.
void BuildHobListWithSetupHob(const UINT8 *List, UINTN ListSize, const SETUP_HOB_FIELDS *Fields, UINT8 *Copy);
