// The board's own variables, looked after by three pre-write hooks that follow the Secure Boot
// hooks: DmiArrayHook fixes the size of DmiArray, MirrorTableHook copies CAL1, CA10 and CA11 into
// the buffers of the platform's "ACAB" mirror table, and BoardDataHook keeps a copy of every
// protected board variable in the GPNV area and drops unlisted names under BOARD_DATA_GUID.
// Apart from the DmiArray size rule and the unlisted names they pass every request on.
#pragma once

#include "platform/uefi_types.h"

#define DMI_ARRAY_GUID_INIT {0x4B3082A3, 0x80C6, 0x4D7E, {0x9C, 0xD0, 0x58, 0x39, 0x17, 0x26, 0x5D, 0xF1}}
#define BOARD_DATA_GUID_INIT {0x91B89306, 0x5BAC, 0x4AE0, {0xAA, 0xB3, 0x20, 0x7E, 0xC1, 0x2E, 0x98, 0x9B}}
#define BOARD_NVRAM_GUID_INIT {0x74B00BD9, 0x805A, 0x4D61, {0xB5, 0x1F, 0x43, 0x26, 0x81, 0x23, 0xD1, 0x13}}
#define MIRROR_TABLE_PROTOCOL_GUID_INIT \
  {0x13D37DF1, 0x017E, 0x4B16, {0xBD, 0xA8, 0xA3, 0xA4, 0x4D, 0xF8, 0x7C, 0xA4}}
#define DMI_ARRAY_SIZE 1280u
#define MIRROR_TABLE_SIGNATURE 0x42414341u  // "ACAB"
#define MIRROR_TABLE_ADDRESS_OFFSET 28u      // in the structure the protocol's first member points to

// The mirror table's address, cached once its signature was seen; 0 until then.
struct BOARD_DATA_STATE {
  UINT64 MirrorTable = 0;
};

extern BOARD_DATA_STATE &gBoardData;

// The protected board variable at Index of the list (34 entries), with its vendor GUID; null past
// the end. Tools use it to compare the GPNV area with the variables.
const CHAR16 *BoardProtectedVariable(UINTN Index, const EFI_GUID **Guid);

// DmiArray of exactly 1280 bytes passes on; any other size (a deletion too) is EFI_WRITE_PROTECTED.
EFI_STATUS DmiArrayHook(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINT64 DataSize,
                        const VOID *Data);
// Always EFI_UNSUPPORTED; refreshes the mirror buffer of CAL1, CA10 or CA11 while boot services run.
EFI_STATUS MirrorTableHook(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINT64 DataSize,
                           const VOID *Data);
// Listed board variables are mirrored into the GPNV area and passed on; unlisted names under
// BOARD_DATA_GUID answer EFI_SUCCESS with nothing stored; everything else passes on.
EFI_STATUS BoardDataHook(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINT64 DataSize,
                         const VOID *Data);
