/*
 * Runs single commands on the SPI controller and works out where flash bytes appear in processor
 * memory. SpiTransact loads opcode, counts and FIFO, starts the command and collects the reply,
 * with its waits timed by MicroDelay. The address routines build on ClassifyAddress and on the
 * register snapshot in gSpiFlash, so SnapshotSpiController has to run before a remapped window is
 * used. UnlockRomAccess and RelockRomAccess are a pair joined by UnlockedHere and SavedBit14, and
 * the second undoes only what the first did.
 */
#include "flash/spi_controller_access.h"

#include "flash/spi_flash_state.h"
#include "platform/board_hardware.h"
#include "platform/hardware_access.h"

namespace {

constexpr UINT32 kMaxControllerWaits = 255;
constexpr UINT32 kMaxStatusPolls = 65535;
constexpr UINT8 kReadStatusOpcode = 0x05;  // fixed here, not taken from the part's commands
constexpr UINT8 kWriteInProgress = 0x01;
constexpr UINT32 kFirstPStateMsr = 0xC0010064;
constexpr UINT32 kPStateMsrCount = 8;
constexpr UINT64 kPStateEnabled = 1ull << 63;
constexpr UINT64 kFallbackTscFrequency = 256;
constexpr UINT32 kClflushFeature = 1u << 19;
constexpr UINT64 kWindowMask64M = FLASH_WINDOW_64M - 1;

// The base is read from gSpiFlash on every access, so register accesses follow the converted
// addresses after the virtual address change.
UINTN Controller(UINT32 Offset) { return gSpiFlash.Controller + Offset; }
UINTN RomController(UINT32 Offset) { return gSpiFlash.RomController + Offset; }
UINTN FchSmi(UINT32 Offset) { return gSpiFlash.FchSmiBlock + Offset; }
UINTN FchRomAccessControl() { return gSpiFlash.FchRomBlock + FCH_ROM_ACCESS_CONTROL; }

constexpr UINT32 kSmiDisable = 0x29B;        // bit 7: 1 = SMIs blocked
constexpr UINT8 kSmiDisableBit = 0x80;
constexpr UINT32 kSmiSourceControl = 0x2B2;  // bit 6
constexpr UINT8 kSmiSourceControlBit = 0x40;

void SetBits8(UINTN Address, UINT8 Bits) { gHardware->MmioWrite8(Address, gHardware->MmioRead8(Address) | Bits); }
void ClearBits8(UINTN Address, UINT8 Bits) {
  gHardware->MmioWrite8(Address, static_cast<UINT8>(gHardware->MmioRead8(Address) & ~Bits));
}

BOOLEAN ControllerBusy() { return (gHardware->MmioRead32(Controller(SPI100_STATUS)) & SPI100_BUSY_BIT) != 0; }
BOOLEAN CommandRunning() { return (gHardware->MmioRead8(Controller(SPI100_EXECUTE)) & SPI100_EXECUTE_BIT) != 0; }

// Waits up to 255 µs for Busy to turn false; false when it never did.
BOOLEAN WaitFor(BOOLEAN (*Busy)()) {
  // Busy is tested before the first delay, so an idle controller costs no wait.
  for (UINT32 Waits = 0; Busy(); ++Waits) {
    if (Waits == kMaxControllerWaits) return false;
    MicroDelay(1);
  }
  return true;
}

// Polls the part itself, not the controller, with one status command per pass. After 65535 polls
// it returns without a report, and the caller's read-back shows whether the operation worked.
void WaitWhilePartBusy() {
  for (UINT32 Poll = 0; Poll < kMaxStatusPolls; ++Poll) {
    UINT8 Status = 0;
    // The last argument must stay 0, or SpiTransact would call this function again without end.
    SpiTransact(kReadStatusOpcode, 0, 1, 0, 0, &Status, 0);
    if ((Status & kWriteInProgress) == 0) return;
    MicroDelay(1);
  }
}

// The 16 MiB bank of the flash that the window below 4 GiB shows.
UINT8 WindowBank() {
  if (!gSpiFlash.RemapActive) return 0;
  const UINT8 R30 = gSpiFlash.R30;
  // For each of the two select bits, bit 0 or 1 of R30 counts only where bit 2 or 3 is set; where
  // that bit is clear the select bit is 1. With R30 = 0x0C, R5C = 0 and a 64 MiB window the bank
  // is 0; with R30 = 0 it is 3.
  const UINT8 Select = static_cast<UINT8>((~((R30 >> 2) & 3)) | (R30 & 3));
  return static_cast<UINT8>((Select ^ gSpiFlash.R5C) & ((gSpiFlash.WindowSize - 1) >> 24));
}

UINT64 RemapBase() {
  // R64 supplies the address bits from 32 up; the result is rounded down to a 64 MiB boundary.
  return ((static_cast<UINT64>(gSpiFlash.R64) << 32) | gSpiFlash.R60) & ~kWindowMask64M;
}

}  // namespace

EFI_STATUS SpiTransact(UINT8 Opcode, UINT8 TxCount, UINT8 RxCount, UINT8 AddressLength, UINT64 Address, VOID *Buffer,
                       UINT8 WaitWhileBusy) {
  gHardware->MmioWrite8(Controller(SPI100_OPCODE), Opcode);
  gHardware->MmioWrite8(Controller(SPI100_TX_COUNT), TxCount);
  gHardware->MmioWrite8(Controller(SPI100_RX_COUNT), RxCount);
  for (UINT32 I = 0; I < AddressLength; ++I) {
    // Three address bytes use shifts 16, 8 and 0, so 0x012345 goes out as 01, 23, 45.
    const UINT32 Shift = (AddressLength - I) * 8 - 8;
    gHardware->MmioWrite8(Controller(SPI100_FIFO + I), static_cast<UINT8>(Address >> Shift));
  }
  UINT8 *Bytes = static_cast<UINT8 *>(Buffer);
  if (TxCount > AddressLength && Bytes != nullptr) {
    for (UINT32 I = 0; I < static_cast<UINT32>(TxCount - AddressLength); ++I) {
      gHardware->MmioWrite8(Controller(SPI100_FIFO + AddressLength + I), Bytes[I]);
    }
  }
  // A controller that stays busy gets no command; a command that does not finish is left running.
  if (WaitFor(ControllerBusy)) {
    SetBits8(Controller(SPI100_EXECUTE), SPI100_EXECUTE_BIT);
    WaitFor(CommandRunning);
  }
  // The status polls reuse the same registers and FIFO, so a command that receives data has to
  // pass 0 here, as SpiRead does.
  if (WaitWhileBusy == 1) WaitWhilePartBusy();
  if (RxCount > 0 && Bytes != nullptr) {
    // The reply sits in the FIFO behind the bytes sent: after a three-byte address it starts at
    // FIFO index 3.
    for (UINT32 I = 0; I < RxCount; ++I) Bytes[I] = gHardware->MmioRead8(Controller(SPI100_FIFO + TxCount + I));
  }
  return EFI_SUCCESS;
}

VOID SnapshotSpiController() {
  if (!gBoardHardware.SpiController) return;
  gSpiFlash.R30 = gHardware->MmioRead8(Controller(0x30));
  gSpiFlash.R50 = gHardware->MmioRead8(Controller(0x50));
  gSpiFlash.R5C = gHardware->MmioRead8(Controller(0x5C));
  gSpiFlash.R60 = gHardware->MmioRead32(Controller(0x60));
  gSpiFlash.R64 = gHardware->MmioRead8(Controller(0x64));
}

BOOLEAN RemapToWindow(UINT64 Address, UINT64 *WindowAddress) {
  if (!gSpiFlash.RemapActive) return false;
  const UINT64 Base = RemapBase();
  // An address already inside the remapped window is returned as it is.
  if ((Address & ~kWindowMask64M) == Base && (Address & kWindowMask64M) < gSpiFlash.WindowSize) {
    *WindowAddress = Address;
    return true;
  }
  const UINT8 Banks = static_cast<UINT8>(((gSpiFlash.WindowSize - 1) >> 24) & ((gSpiFlash.FlashSize - 1) >> 24));
  // Searches for the window bank V that shows the wanted flash bank, the reverse of the
  // exclusive-or in MapToFlashOffset. With a 64 MiB window and part and R5C = 1, flash bank 3 is
  // found at V = 2, since 2 ^ 1 = 3.
  for (UINT64 V = 0; V < 4; ++V) {
    if (static_cast<UINT8>((gSpiFlash.R5C ^ V) & Banks) == static_cast<UINT8>(Address >> 24)) {
      *WindowAddress = (V << 24) | (Address & 0xFFFFFF) | Base;
      return true;
    }
  }
  return false;
}

UINT8 ClassifyAddress(UINT64 *Address) {
  // The masks built from S - 1 need a flash size that is a power of two.
  const UINT32 S = gSpiFlash.FlashSize;
  UINT64 A = *Address;
  if (A >= S) {
    // The window below 4 GiB shows at most 16 MiB. For a 32 MiB part the mask is 0xFF000000, for
    // an 8 MiB part 0xFF800000.
    const UINT32 M = ~(S - 1) | 0xFF000000u;
    if ((static_cast<UINT32>(A) & M) == M) return FLASH_ADDRESS_WINDOW_BELOW_4G;
    UINT64 Remapped;
    if (RemapToWindow(A, &Remapped)) {
      *Address = Remapped;
      return FLASH_ADDRESS_REMAPPED_WINDOW;
    }
    // Any other high address is reduced to an offset: 0xFE123456 becomes 0x123456 on a 32 MiB
    // part.
    A = static_cast<UINT32>(A) & (S - 1);
  }
  // An offset is visible only if its 16 MiB bank is the one the window shows. On a 32 MiB part
  // with bank 0 shown, 0x123456 maps to 0xFF123456, while 0x1123456 is not visible.
  if (static_cast<UINT8>(A >> 24) == (((S - 1) >> 24) & WindowBank())) {
    *Address = static_cast<UINT32>(A | ~(S - 1) | 0xFF000000u);
    return FLASH_ADDRESS_WINDOW_BELOW_4G;
  }
  return FLASH_ADDRESS_NOT_VISIBLE;
}

BOOLEAN MapToMemory(UINT64 Address, UINT64 *MemoryAddress) {
  // Address is a by-value copy, so the rewrite stays local; on failure *MemoryAddress is left
  // untouched.
  if (ClassifyAddress(&Address) == FLASH_ADDRESS_NOT_VISIBLE) return false;
  *MemoryAddress = Address;
  return true;
}

BOOLEAN MapToFlashOffset(UINT64 Address, UINT64 *Offset) {
  const UINT32 S = gSpiFlash.FlashSize;
  // Address bits from 24 up are all ones in the window below 4 GiB, so masking them with the bank
  // number leaves the bank: 0xFF123456 gives 0x123456 for bank 0. In the remapped window the bank
  // bits are exclusive-ored with R5C instead.
  switch (ClassifyAddress(&Address)) {
    case FLASH_ADDRESS_WINDOW_BELOW_4G:
      *Offset = (Address & (S - 1)) & ((static_cast<UINT64>(WindowBank()) << 24) | 0xFFFFFF);
      return true;
    case FLASH_ADDRESS_REMAPPED_WINDOW:
      *Offset = static_cast<UINT32>(((((Address >> 24) ^ gSpiFlash.R5C) & ((gSpiFlash.WindowSize - 1) >> 24)) << 24) |
                                    (Address & 0xFFFFFF));
      return true;
    default:
      return false;
  }
}

UINT32 ToFlashOffset(UINT64 Address) {
  if (Address < 0x8000000) return static_cast<UINT32>(Address);
  UINT64 Offset;
  if (MapToFlashOffset(Address, &Offset)) return static_cast<UINT32>(Offset);
  // Only the low 32 bits of both addresses enter the subtraction, which is enough for a 32-bit
  // offset.
  return static_cast<UINT32>(Address) - static_cast<UINT32>(gSpiFlash.FlashBase);
}

VOID ReadFlashWindow(UINT64 Address, VOID *Buffer, UINT32 Length) {
  UINT8 *Out = static_cast<UINT8 *>(Buffer);
  UINT32 Done = 0;
  // Single bytes lead up to an 8-byte boundary so that the 64-bit reads are aligned. From an
  // address ending in 5, 20 bytes are read as 3 bytes, 2 words and 1 byte.
  for (; Done < Length && (Address + Done) % 8 != 0; ++Done) Out[Done] = gHardware->MmioRead8(Address + Done);
  for (; Length - Done >= 8; Done += 8) {
    const UINT64 Word = gHardware->MmioRead64(Address + Done);
    // The lowest byte of the word belongs to the lowest address.
    for (UINT32 I = 0; I < 8; ++I) Out[Done + I] = static_cast<UINT8>(Word >> (8 * I));
  }
  for (; Done < Length; ++Done) Out[Done] = gHardware->MmioRead8(Address + Done);
}

VOID UnlockRomAccess() {
  if (!gBoardHardware.SpiController) return;
  // Unless the controller is in the locked state described by both registers, nothing changes and
  // UnlockedHere is not set, so an access opened elsewhere is not closed by RelockRomAccess.
  if (gHardware->MmioRead8(RomController(SPI100_LOCKED_OPCODE)) != SPI_WRITE_ENABLE_OPCODE ||
      (gHardware->MmioRead8(RomController(SPI100_ROM_ACCESS)) & SPI100_ROM_ACCESS_BITS) != 0) {
    return;
  }
  gSpiFlash.UnlockedHere = true;
  // SMIs stay out while the controller changes hands, but the source control bit must be set
  // before the disable bit may be cleared, and the other way round afterwards.
  const BOOLEAN SmisBlocked =
      gBoardHardware.FchSmiControl && (gHardware->MmioRead8(FchSmi(kSmiDisable)) & kSmiDisableBit) != 0;
  if (SmisBlocked) {
    SetBits8(FchSmi(kSmiSourceControl), kSmiSourceControlBit);
    ClearBits8(FchSmi(kSmiDisable), kSmiDisableBit);
  }
  const UINT32 Control = gHardware->MmioRead32(FchRomAccessControl());
  // Remembered so that the relock sets bit 14 again only if it was set before.
  gSpiFlash.SavedBit14 = (Control & FCH_ROM_ACCESS_BIT14) != 0;
  if (gSpiFlash.SavedBit14) gHardware->MmioWrite32(FchRomAccessControl(), Control & ~FCH_ROM_ACCESS_BIT14);
  SetBits8(RomController(SPI100_ROM_ACCESS), SPI100_ROM_ACCESS_BITS);
  gHardware->MmioWrite8(RomController(SPI100_LOCKED_OPCODE), 0);
  if (SmisBlocked) {
    ClearBits8(FchSmi(kSmiSourceControl), kSmiSourceControlBit);
    SetBits8(FchSmi(kSmiDisable), kSmiDisableBit);
  }
}

VOID RelockRomAccess() {
  if (!gBoardHardware.SpiController || !gSpiFlash.UnlockedHere ||
      (gHardware->MmioRead8(RomController(SPI100_ROM_ACCESS)) & SPI100_ROM_ACCESS_BITS) == 0) {
    return;
  }
  gSpiFlash.UnlockedHere = false;
  // The steps run in the reverse order of the unlock: opcode, access bits, then bit 14.
  gHardware->MmioWrite8(RomController(SPI100_LOCKED_OPCODE), SPI_WRITE_ENABLE_OPCODE);
  ClearBits8(RomController(SPI100_ROM_ACCESS), SPI100_ROM_ACCESS_BITS);
  if (gSpiFlash.SavedBit14) {
    gHardware->MmioWrite32(FchRomAccessControl(), gHardware->MmioRead32(FchRomAccessControl()) | FCH_ROM_ACCESS_BIT14);
  }
}

UINT64 GetTscFrequency() {
  if (gSpiFlash.TscFrequency != 0) return gSpiFlash.TscFrequency;
  // The first enabled P-state decides, and its result is kept for later calls. A multiplier field
  // of 144 with a divisor field of 8 gives 144 * 200 / 8 = 3600 MHz.
  for (UINT32 I = 0; I < kPStateMsrCount; ++I) {
    const UINT64 PState = gHardware->ReadMsr(kFirstPStateMsr + I);
    if ((PState & kPStateEnabled) == 0) continue;
    const UINT64 Fid = PState & 0xFF;
    const UINT64 Did = (PState >> 8) & 0x3F;
    UINT64 MHz = 0;
    if (Did == 0) {
      MHz = 0;
    } else if (Did >= 8 && Did <= 60) {
      MHz = Fid * 200 / Did;
    } else {
      MHz = Fid * 25;
    }
    gSpiFlash.TscFrequency = MHz * 1000000;
    return gSpiFlash.TscFrequency;
  }
  // The fallback is not stored, so the next call scans the registers again.
  return kFallbackTscFrequency;
}

UINT64 MicroDelay(UINT64 Microseconds) {
  // Multiplying before dividing keeps the precision; at 3600 MHz one microsecond is 3600 ticks.
  const UINT64 Ticks = GetTscFrequency() * Microseconds / 1000000;
  const UINT64 Target = gHardware->ReadTsc() + Ticks;
  while (gHardware->ReadTsc() <= Target) gHardware->Pause();
  return Microseconds;
}

UINT64 FlushCacheRange(UINT64 Address, UINT64 Length) {
  if (Length == 0) return Address;
  UINT32 Ebx = 0;
  UINT32 Edx = 0;
  gHardware->Cpuid(1, 0, nullptr, &Ebx, nullptr, &Edx);
  // CPUID leaf 1 reports the line size in units of 8 bytes in EBX bits 8 to 15, so 8 means 64
  // bytes.
  const UINT64 Line = ((Ebx >> 8) & 0xFF) * 8;
  if ((Edx & kClflushFeature) == 0 || Line == 0) {
    gHardware->WriteBackInvalidateCaches();
    return Address;
  }
  // Start is rounded down and end up to whole lines: with 64-byte lines, 0x20 bytes at 0x1030
  // flush the lines at 0x1000 and 0x1040.
  const UINT64 End = (Address + Length - 1 + Line) / Line * Line;
  for (UINT64 Current = Address / Line * Line; Current < End; Current += Line) gHardware->FlushCacheLine(Current);
  return Address;
}
