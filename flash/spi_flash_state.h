// Everything the SPI flash library keeps between calls, in one structure of the driver state: the
// controller's addresses and address-mapping snapshot, the memory windows, the ROM access state,
// the delay calibration, the identified part with its command set and operation table, and the
// update lists. A value-initialised SPI_FLASH_STATE is what the image holds when it is loaded.
// Addresses the virtual address change converts are kept as UINTN.
#pragma once

#include "flash/spi_controller_access.h"
#include "platform/uefi_tables.h"

// One SPI command of a part: its opcode and its type (0 read without address, 1 write without
// address, 2 read with address, 3 write with address). The type travels with the command; the
// controller code does not use it.
struct FLASH_COMMAND {
  UINT8 Opcode;
  UINT8 Type;
};

// The commands and geometry of a part group; the identified group's set becomes the active one.
struct FLASH_COMMAND_SET {
  FLASH_COMMAND ProgramCmd;
  FLASH_COMMAND ReadCmd;
  FLASH_COMMAND EraseSmallCmd;
  FLASH_COMMAND Erase64KCmd;  // opcode 0xFF: the part has no 64 KiB erase
  FLASH_COMMAND ReadStatusCmd;
  FLASH_COMMAND ReadIdCmd;
  FLASH_COMMAND WriteStatusCmd;
  FLASH_COMMAND EnableWriteStatusCmd;  // sent before WriteStatusCmd on SST parts; opcode 0 = none
  FLASH_COMMAND WriteEnableCmd;
  UINT32 ProgramUnit;     // 1 = one byte per program command; any other value = page programming
  UINT32 EraseBlockSize;  // erase granularity in bytes
};

#define FLASH_GROUP_SST25VF_ESMT 0
#define FLASH_GROUP_GENERAL 1
#define FLASH_GROUP_ATMEL_ADESTO 2
#define FLASH_GROUP_SST25LF 3
#define FLASH_GROUP_COUNT 4

// The operations on the identified part, called through the library's pointer to the table.
struct FLASH_PART_OPS {
  VOID (*PartRead)(UINT64 Address, VOID *Buffer, UINT32 *Length, BOOLEAN M);
  BOOLEAN (*PartEraseBlock4K)(UINT64 Address);
  EFI_STATUS (*PartErase)(UINT64 Address, UINT32 Length, BOOLEAN M);
  BOOLEAN (*PartProgram)(UINT64 Address, const VOID *Source, UINT32 *Length, BOOLEAN M);
  VOID (*PartClearProtection)();
  VOID (*NoOperation)();
  BOOLEAN (*PartBeginUpdate)();
  VOID (*PartEndUpdate)();
  BOOLEAN (*PartGetBlockMap)(UINT32 **Map, UINT32 *Count);
  EFI_STATUS (*PartConvertPointers)(EFI_RUNTIME_SERVICES *RuntimeServices);
  UINT32 ProgramUnit = 1;
  UINT32 EraseBlockSize = 4096;
  const CHAR8 *PartName = nullptr;
};

typedef VOID (*FLASH_UPDATE_STEP)();

#define FLASH_PART_NAME_SIZE 48

// The group templates as the image holds them.
inline constexpr FLASH_COMMAND_SET FLASH_GROUP_TEMPLATES[FLASH_GROUP_COUNT] = {
    // SST 25VF / ESMT
    {{0x02, 3}, {0x03, 2}, {0x20, 3}, {0xD8, 3}, {0x05, 0}, {0x9F, 2}, {0x01, 1}, {0x50, 0}, {0x06, 1}, 1, 4096},
    // General
    {{0x02, 3}, {0x03, 2}, {0x20, 3}, {0xD8, 3}, {0x05, 0}, {0x9F, 0}, {0x01, 1}, {0x00, 0}, {0x06, 0}, 256, 65536},
    // Atmel / Adesto
    {{0x02, 3}, {0x03, 2}, {0x20, 3}, {0xD8, 3}, {0x05, 0}, {0x9F, 0}, {0x01, 1}, {0x39, 0}, {0x06, 0}, 256, 4096},
    // SST 25LF
    {{0x02, 3}, {0x03, 2}, {0x20, 3}, {0xD8, 3}, {0x05, 0}, {0x90, 2}, {0x01, 1}, {0x50, 1}, {0x06, 0}, 1, 4096},
};

struct SPI_FLASH_STATE {
  // Controller and mapping.
  UINTN Controller = SPI100_BASE_ADDRESS;       // SPI100 register block, for commands and the snapshot
  UINTN RomController = SPI100_BASE_ADDRESS;    // the same block, for the ROM access bytes
  UINTN FchRomBlock = FCH_ROM_BLOCK_ADDRESS;    // FCH block holding the register with bit 14
  UINTN FchSmiBlock = FCH_SMI_BLOCK_ADDRESS;    // FCH block holding the SMI control bytes
  UINT8 R30 = 0, R50 = 0, R5C = 0, R64 = 0;     // snapshot of the address-mapping registers
  UINT32 R60 = 0;
  UINT32 FlashSize = 0x02000000;                // size of the identified part
  UINT32 WindowSize = FLASH_WINDOW_16M;         // size of a memory window
  BOOLEAN RemapActive = 0;                      // the 64 MiB remapped window is in use
  UINTN FlashBase = FLASH_WINDOW_BELOW_4G;      // processor address of flash offset 0 below 4 GiB
  // ROM access.
  BOOLEAN UnlockedHere = 0;
  BOOLEAN SavedBit14 = 0;
  // Delays.
  UINT64 TscFrequency = 0;
  // The part; rows may change their group's template for the rest of the boot.
  FLASH_COMMAND_SET Templates[FLASH_GROUP_COUNT] = {FLASH_GROUP_TEMPLATES[0], FLASH_GROUP_TEMPLATES[1],
                                                    FLASH_GROUP_TEMPLATES[2], FLASH_GROUP_TEMPLATES[3]};
  FLASH_COMMAND_SET Active = {};
  UINT32 JedecId = 0;  // manufacturer | memory type << 8 | capacity << 16; 0 until identified
  UINT16 Id16 = 0;
  BOOLEAN Erase64KAllowed = 1;
  CHAR8 PartName[FLASH_PART_NAME_SIZE] = {};
  FLASH_PART_OPS *Ops = nullptr;  // null until a part is recognised
  FLASH_PART_OPS OpsTable = {};   // its operations are filled in by identification
  UINT32 EraseBlockFlashSize = 0x02000000;  // what FlashEraseBlock compares addresses with
  UINT32 BlockMap[1] = {};
  BOOLEAN Updating = 0;
  FLASH_UPDATE_STEP PreUpdate[2] = {UnlockRomAccess, nullptr};   // null-terminated
  FLASH_UPDATE_STEP PostUpdate[2] = {RelockRomAccess, nullptr};  // null-terminated
  // Virtual address change.
  EFI_EVENT ConversionEvent = nullptr;
  BOOLEAN Converted = 0;
};

extern SPI_FLASH_STATE &gSpiFlash;
