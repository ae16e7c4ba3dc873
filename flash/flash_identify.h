// Identification of the board's SPI flash part: its JEDEC identification looked up in the
// built-in table of part groups, which fills the active command set, the sizes and the
// operation table, and switches parts above 16 MiB to the right address mode.
#pragma once

#include "flash/spi_flash_state.h"

// Runs the group routines in table order until one recognises the part; the result is
// gSpiFlash.Ops, set or still null. FlashBase is not used.
VOID IdentifyFlashPart(UINTN FlashBase);

// Group routines: true, with *OpsOut set and the part's state filled, when the group knows the
// part; false with nothing changed otherwise.
BOOLEAN IdentifySst25vfEsmt(UINTN FlashBase, FLASH_PART_OPS **OpsOut);
BOOLEAN IdentifyGeneral(UINTN FlashBase, FLASH_PART_OPS **OpsOut);
BOOLEAN IdentifyAtmelAdesto(UINTN FlashBase, FLASH_PART_OPS **OpsOut);
BOOLEAN IdentifySst25lf(UINTN FlashBase, FLASH_PART_OPS **OpsOut);

// The 24-bit identification read with Template's identification command.
UINT32 ReadJedecId(const FLASH_COMMAND_SET *Template);

// Address modes of parts above 16 MiB. SetAddressMode returns false (sending nothing) for
// parts of 16 MiB or less and for a mode other than 3 or 4; ReadAddressMode returns 3 or 4.
VOID SetUpAddressMode();
BOOLEAN SetAddressMode(UINT16 Id16, UINT8 Mode);
UINT8 ReadAddressMode(UINT16 Id16);
// The address mode an operation uses: ReadAddressMode for an identified part above 16 MiB, else 3.
UINT8 CurrentAddressMode();

#define FLASH_KIND_READ 0
#define FLASH_KIND_PROGRAM 1
#define FLASH_KIND_ERASE 2
// Replaces *Opcode with its 4-byte-address form (and returns true) when [Offset, Offset +
// Length) reaches past 16 MiB on a part above 16 MiB.
BOOLEAN FourByteOpcode(UINT32 Offset, UINT32 Length, UINT8 Kind, UINT8 *Opcode);
