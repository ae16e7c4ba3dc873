// The lowest layer of the SPI flash library: one command through the FCH SPI100 controller,
// the translation between processor addresses in the flash's memory windows and flash
// offsets, the ROM access unlock and relock around an update, and the time-stamp-counter delay
// and cache flush. Reports no errors: the layers above find failures by reading flash back. On a
// board without the controller (gBoardHardware) the snapshot, identification and ROM access
// steps touch nothing, and the library stays unidentified.
#pragma once

#include "platform/uefi_types.h"

#define SPI100_BASE_ADDRESS 0xFEC10000u
#define SPI100_OPCODE 0x45u
#define SPI100_EXECUTE 0x47u  // bit 7: written 1 to run the command; reads 1 until it has finished
#define SPI100_EXECUTE_BIT 0x80u
#define SPI100_TX_COUNT 0x48u
#define SPI100_RX_COUNT 0x4Bu
#define SPI100_STATUS 0x4Cu  // bit 31: controller busy
#define SPI100_BUSY_BIT 0x80000000u
#define SPI100_FIFO 0x80u
#define SPI100_ROM_ACCESS 0x02u        // bits 6-7 set while writing is unlocked
#define SPI100_ROM_ACCESS_BITS 0xC0u
#define SPI100_LOCKED_OPCODE 0x09u     // holds the write-enable opcode while writing is locked
#define SPI_WRITE_ENABLE_OPCODE 0x06u
#define FCH_ROM_BLOCK_ADDRESS 0xFED81E00u
#define FCH_ROM_ACCESS_CONTROL 0x94u   // 32-bit register; bit 14 is cleared while unlocked
#define FCH_ROM_ACCESS_BIT14 (1u << 14)
#define FCH_SMI_BLOCK_ADDRESS 0xFED80000u
#define FLASH_WINDOW_BELOW_4G 0xFE000000u
#define FLASH_WINDOW_16M 0x01000000u
#define FLASH_WINDOW_64M 0x04000000u

// Address classes of ClassifyAddress.
#define FLASH_ADDRESS_NOT_VISIBLE 0
#define FLASH_ADDRESS_WINDOW_BELOW_4G 2
#define FLASH_ADDRESS_REMAPPED_WINDOW 3

// Sends Opcode, then AddressLength bytes of Address (most significant first) and TxCount -
// AddressLength bytes of Buffer, and receives RxCount bytes into Buffer; with WaitWhileBusy 1
// it then polls the part's status until write-in-progress clears. Always EFI_SUCCESS.
EFI_STATUS SpiTransact(UINT8 Opcode, UINT8 TxCount, UINT8 RxCount, UINT8 AddressLength, UINT64 Address, VOID *Buffer,
                       UINT8 WaitWhileBusy);

// Reads the controller's address-mapping registers once (library start-up).
VOID SnapshotSpiController();

// FLASH_ADDRESS_WINDOW_BELOW_4G or FLASH_ADDRESS_REMAPPED_WINDOW with *Address turned into its
// processor address there, or FLASH_ADDRESS_NOT_VISIBLE with *Address unchanged.
UINT8 ClassifyAddress(UINT64 *Address);
// The address in the remapped window of Address, when remapping is active and it has one.
BOOLEAN RemapToWindow(UINT64 Address, UINT64 *WindowAddress);
// The processor address at which Address (a flash offset or a window address) can be read.
BOOLEAN MapToMemory(UINT64 Address, UINT64 *MemoryAddress);
// The flash offset a window address shows.
BOOLEAN MapToFlashOffset(UINT64 Address, UINT64 *Offset);
// Address as a flash offset: offsets below 128 MiB as they are, window addresses translated,
// anything else relative to FlashBase.
UINT32 ToFlashOffset(UINT64 Address);
// Copies Length bytes from the processor address Address in a flash window.
VOID ReadFlashWindow(UINT64 Address, VOID *Buffer, UINT32 Length);

// Pre-update and post-update steps: open the controller for writing (when it is locked with
// the write-enable opcode) and lock it again when the unlock was done here.
VOID UnlockRomAccess();
VOID RelockRomAccess();

// Ticks per second of the time-stamp counter, from the first enabled P-state; 256 when none is.
UINT64 GetTscFrequency();
// Spins for Microseconds on the time-stamp counter; returns its argument.
UINT64 MicroDelay(UINT64 Microseconds);
// Flushes every cache line of [Address, Address + Length) (or all caches without CLFLUSH);
// returns Address. The caller follows it with a memory fence.
UINT64 FlushCacheRange(UINT64 Address, UINT64 Length);
