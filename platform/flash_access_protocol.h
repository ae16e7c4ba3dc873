// The flash access protocol of the board: the outside service through which the NVRAM areas of
// the SPI flash are read, erased and programmed. Addresses are flash addresses as the platform maps
// them. The driver calls the operations by their position in the table.
#pragma once

#include "platform/uefi_types.h"

#define FLASH_ACCESS_PROTOCOL_GUID_INIT \
  {0x755B6596, 0x6896, 0x4BA3, {0xB3, 0xDD, 0x1C, 0x62, 0x9F, 0xD1, 0xEA, 0x88}}

typedef EFI_STATUS(EFIAPI *FLASH_ACCESS_READ)(UINT64 Address, UINT64 Size, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *FLASH_ACCESS_ERASE)(UINT64 Address, UINT64 Size);
typedef EFI_STATUS(EFIAPI *FLASH_ACCESS_WRITE)(UINT64 Address, UINT64 Size, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *FLASH_ACCESS_ENABLE_WRITES)(VOID);
typedef EFI_STATUS(EFIAPI *FLASH_ACCESS_DISABLE_WRITES)(VOID);

struct FLASH_ACCESS_PROTOCOL {
  FLASH_ACCESS_READ Read;
  FLASH_ACCESS_ERASE Erase;
  FLASH_ACCESS_WRITE Write;
  VOID *Reserved;
  FLASH_ACCESS_ENABLE_WRITES EnableWrites;
  FLASH_ACCESS_DISABLE_WRITES DisableWrites;
};
