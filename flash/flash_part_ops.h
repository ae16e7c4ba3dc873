// Read, erase and program on the identified SPI flash part, packed into its operation table,
// and the four library functions through which the board's GPNV area updates the flash. Every
// erase and program is verified by reading the flash back and retried; erases skip blank
// blocks, programs skip all-0xFF data. Addresses are flash offsets, or processor addresses in
// a memory window when the operation's flag M is true.
#pragma once

#include "flash/spi_flash_state.h"

// The operation table's entries (gSpiFlash.OpsTable).
VOID PartRead(UINT64 Address, VOID *Buffer, UINT32 *Length, BOOLEAN M);
BOOLEAN PartEraseBlock4K(UINT64 Address);
// EFI_SUCCESS; EFI_INVALID_PARAMETER when Length or Address is not a multiple of the erase block
// (nothing is sent); EFI_DEVICE_ERROR when a 4 KiB block stays non-blank after three attempts
// (the blocks before it stay erased).
EFI_STATUS PartErase(UINT64 Address, UINT32 Length, BOOLEAN M);
// Programs one chunk (one byte, or up to 64 bytes within a 256-byte page) and lowers *Length by
// it; false, with *Length unchanged, when three attempts did not read back.
BOOLEAN PartProgram(UINT64 Address, const VOID *Source, UINT32 *Length, BOOLEAN M);
VOID PartClearProtection();
BOOLEAN PartBeginUpdate();
VOID PartEndUpdate();
BOOLEAN PartGetBlockMap(UINT32 **Map, UINT32 *Count);
// Converts the library's pointers to the controller and the FCH blocks; the status of the
// controller base pointer's conversion.
EFI_STATUS PartConvertPointers(EFI_RUNTIME_SERVICES *RuntimeServices);

// Reads Length bytes at the flash offset with SPI read commands; sets *Length to 0.
VOID SpiRead(UINT32 Offset, VOID *Buffer, UINT32 *Length);
// Whether Length bytes at Address equal Expected (or are all 0xFF when Expected is null), read
// with PartRead when ThroughRead, else straight from memory.
BOOLEAN VerifyRange(UINT64 Address, const VOID *Expected, UINT32 Length, BOOLEAN ThroughRead, BOOLEAN M);

// The update bracket: FlashBeginUpdate unlocks the controller (and identifies the part when
// none is yet); FlashEndUpdate locks it again.
VOID FlashBeginUpdate();
VOID FlashEndUpdate();
// False when no part is identified or a chunk did not read back (earlier chunks stay
// programmed).
BOOLEAN FlashProgram(UINT64 Address, const VOID *Source, UINT32 Length, BOOLEAN M);
// Erases the 4 KiB block at Address (a flash offset, or a processor address when it lies at or
// above the flash size). False when no part is identified, the part's erase block is larger
// than 4 KiB, or the block stays non-blank.
BOOLEAN FlashEraseBlock(UINT64 Address);

// The operation table as the image holds it.
extern const FLASH_PART_OPS FLASH_PART_OPS_INITIAL;
