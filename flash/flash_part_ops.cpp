/*
 * Turns reads, erases and programs of the identified flash part into single controller commands.
 * FlashProgram and FlashEraseBlock make sure a part is identified, then go through gSpiFlash.Ops
 * to operations such as PartProgram, which pick opcode and address length, send the command with
 * SpiTransact, flush the changed range from the cache and read it back. gSpiFlash holds the active
 * commands, the geometry and the 64 KiB erase flag between calls. Callers bracket their changes
 * with FlashBeginUpdate and FlashEndUpdate, since neither FlashProgram nor FlashEraseBlock unlocks
 * the controller itself.
 */
#include "flash/flash_part_ops.h"

#include <string.h>

#include "flash/flash_identify.h"
#include "flash/spi_controller_access.h"
#include "platform/hardware_access.h"

namespace {

constexpr UINT32 kChunk = 64;
constexpr UINT32 kPage = 256;
constexpr UINT32 kAttempts = 3;
constexpr UINT32 kBlock4K = 0x1000;
constexpr UINT32 kBlock64K = 0x10000;
constexpr UINT8 kNoOpcode = 0xFF;

// In mode 4 every addressed command carries four address bytes; in mode 3 only the 4-byte-address
// opcodes do.
UINT8 AddressLength(UINT8 Mode, BOOLEAN FourByte) { return (Mode == 4 || FourByte) ? 4 : 3; }

// SPI NOR parts drop the write enable once a program or erase ends, so this goes out before each
// such command, retries included.
VOID WriteEnable() { SpiTransact(gSpiFlash.Active.WriteEnableCmd.Opcode, 0, 0, 0, 0, nullptr, 0); }

// Flushes the processor's view of a range just changed, so the next read through the window sees
// the chip.
VOID FlushChanged(UINT64 Address, UINT32 Offset, UINT32 Length, BOOLEAN M) {
  // With M the address is flushed as given, while an offset is first turned into its window
  // address. An offset that no window shows needs no flush, because PartRead fetches it with SPI
  // commands.
  UINT64 Memory;
  if (M) {
    FlushCacheRange(Address, Length);
  } else if (MapToMemory(Offset, &Memory)) {
    FlushCacheRange(Memory, Length);
  }
  // FlushCacheRange leaves the fence to its caller.
  gHardware->MemoryFence();
}

BOOLEAN Blank(UINT64 Address, UINT32 Length, BOOLEAN M) { return VerifyRange(Address, nullptr, Length, true, M); }

// One erase attempt over Step bytes at Offset. A part whose erase block is smaller than the step
// (256-byte page erase) gets one command per block, so the whole step is erased.
VOID SendErase(UINT8 Opcode, BOOLEAN FourByte, UINT8 Mode, UINT32 Offset, UINT32 Step) {
  const UINT32 Block = gSpiFlash.OpsTable.EraseBlockSize;
  // A 256-byte erase block in a 4 KiB step gives 16 commands; a block of 4 KiB or more gives one.
  const UINT32 Stride = (Opcode == gSpiFlash.Active.EraseSmallCmd.Opcode && Block != 0 && Block < Step) ? Block : Step;
  const UINT8 Al = AddressLength(Mode, FourByte);
  for (UINT32 Done = 0; Done < Step; Done += Stride) {
    WriteEnable();
    // Only the address follows the opcode, so the transmit count equals the address length. The
    // final 1 waits for the part to finish before the next block is sent.
    SpiTransact(Opcode, Al, 0, Al, Offset + Done, nullptr, 1);
  }
}

}  // namespace

// The initial values need no run-time code, which constinit enforces. The routines below take the
// geometry from gSpiFlash.OpsTable, not from this constant.
constinit const FLASH_PART_OPS FLASH_PART_OPS_INITIAL = {
    .PartRead = PartRead,
    .PartEraseBlock4K = PartEraseBlock4K,
    .PartErase = PartErase,
    .PartProgram = PartProgram,
    .PartClearProtection = PartClearProtection,
    .NoOperation = [] {},
    .PartBeginUpdate = PartBeginUpdate,
    .PartEndUpdate = PartEndUpdate,
    .PartGetBlockMap = PartGetBlockMap,
    .PartConvertPointers = PartConvertPointers,
    .ProgramUnit = 1,
    .EraseBlockSize = 4096,
    .PartName = nullptr,
};

// Compares in pieces of up to 64 bytes and stops at the first difference; a zero Length counts as
// equal. M matters only when the data comes through PartRead.
BOOLEAN VerifyRange(UINT64 Address, const VOID *Expected, UINT32 Length, BOOLEAN ThroughRead, BOOLEAN M) {
  const UINT8 *Want = static_cast<const UINT8 *>(Expected);
  UINT8 Chunk[kChunk];
  for (UINT32 Done = 0; Done < Length;) {
    const UINT32 Count = Length - Done < kChunk ? Length - Done : kChunk;
    if (ThroughRead) {
      // PartRead sets the length it is given to 0, so it gets a copy and Count survives for the
      // comparison.
      UINT32 Remaining = Count;
      PartRead(Address + Done, Chunk, &Remaining, M);
    } else {
      memcpy(Chunk, reinterpret_cast<const VOID *>(static_cast<UINTN>(Address + Done)), Count);
    }
    for (UINT32 I = 0; I < Count; ++I) {
      if (Chunk[I] != (Want != nullptr ? Want[Done + I] : 0xFF)) return false;
    }
    Done += Count;
  }
  return true;
}

VOID SpiRead(UINT32 Offset, VOID *Buffer, UINT32 *Length) {
  const UINT8 Mode = CurrentAddressMode();
  UINT8 *Out = static_cast<UINT8 *>(Buffer);
  for (UINT32 Done = 0; Done < *Length;) {
    // A length of 150 is read as 64, 64 and 22 bytes.
    const UINT32 Count = *Length - Done < kChunk ? *Length - Done : kChunk;
    UINT8 Opcode = gSpiFlash.Active.ReadCmd.Opcode;
    // The whole request decides the opcode, not the current piece, so all pieces of one read use
    // the same address form.
    const BOOLEAN FourByte = FourByteOpcode(Offset, *Length, FLASH_KIND_READ, &Opcode);
    const UINT8 Al = AddressLength(Mode, FourByte);
    SpiTransact(Opcode, Al, static_cast<UINT8>(Count), Al, Offset + Done, Out + Done, 0);
    Done += Count;
  }
  *Length = 0;
}

VOID PartRead(UINT64 Address, VOID *Buffer, UINT32 *Length, BOOLEAN M) {
  UINT64 Memory;
  // With M the address is already readable as it stands, and the mapping only tells whether a
  // window shows it. Otherwise the read falls back to SPI commands, which need a flash offset.
  if (MapToMemory(Address, &Memory)) {
    ReadFlashWindow(M ? Address : Memory, Buffer, *Length);
  } else {
    SpiRead(M ? ToFlashOffset(Address) : static_cast<UINT32>(Address), Buffer, Length);
  }
  *Length = 0;
}

BOOLEAN PartEraseBlock4K(UINT64 Address) { return PartErase(Address, kBlock4K, true) == EFI_SUCCESS; }

EFI_STATUS PartErase(UINT64 Address, UINT32 Length, BOOLEAN M) {
  const UINT8 Mode = CurrentAddressMode();
  const UINT32 Block = gSpiFlash.OpsTable.EraseBlockSize;
  if (Block == 0 || Length % Block != 0 || static_cast<UINT32>(Address) % Block != 0) return EFI_INVALID_PARAMETER;
  // The flag only ever goes from true to false here, so 64 KiB erases that failed once stay off in
  // later calls.
  if (gSpiFlash.Erase64KAllowed) gSpiFlash.Erase64KAllowed = gSpiFlash.Active.Erase64KCmd.Opcode != kNoOpcode;
  if (Length == 0) return EFI_SUCCESS;

  UINT32 Done = 0;
  while (Done < Length) {
    // With 4 KiB erase blocks, 0x12000 bytes at 0xF000 go as one 4 KiB step, one 64 KiB step from
    // 0x10000 and one 4 KiB step at 0x20000.
    const BOOLEAN Big = gSpiFlash.Erase64KAllowed && (Address & 0xFFFF) == 0 && Length - Done >= kBlock64K;
    const UINT32 Step = Big ? kBlock64K : kBlock4K;
    const UINT32 Offset = M ? ToFlashOffset(Address) : static_cast<UINT32>(Address);
    if (!Blank(Address, Step, M)) {
      UINT8 Opcode = (Block == kBlock64K || Step == kBlock64K) ? gSpiFlash.Active.Erase64KCmd.Opcode
                                                               : gSpiFlash.Active.EraseSmallCmd.Opcode;
      const BOOLEAN FourByte = FourByteOpcode(Offset, Step, FLASH_KIND_ERASE, &Opcode);
      BOOLEAN Erased = false;
      for (UINT32 Attempt = 0; Attempt < kAttempts && !Erased; ++Attempt) {
        SendErase(Opcode, FourByte, Mode, Offset, Step);
        FlushChanged(Address, Offset, Step, M);
        Erased = Blank(Address, Step, M);
      }
      if (!Erased) {
        if (Step == kBlock4K) return EFI_DEVICE_ERROR;
        // The part does not take 64 KiB erases: erase the same block again in 4 KiB steps, and
        // use 4 KiB steps for the rest of the boot.
        gSpiFlash.Erase64KAllowed = false;
        // Done and Address have not moved, so the next pass starts at the same place with the
        // smaller step.
        continue;
      }
    }
    Done += Step;
    Address += Step;
  }
  return EFI_SUCCESS;
}

BOOLEAN PartProgram(UINT64 Address, const VOID *Source, UINT32 *Length, BOOLEAN M) {
  const UINT8 Mode = CurrentAddressMode();
  // Byte-programming parts take one byte whatever *Length says, so *Length must not be 0;
  // FlashProgram calls only while bytes remain.
  UINT32 Count = 1;
  if (gSpiFlash.OpsTable.ProgramUnit != 1) {
    Count = kChunk;
    if (*Length < Count) Count = *Length;
    // A page program must not cross a page end, where the part would wrap to the page start. For
    // 100 bytes at 0x10F0 successive calls send 16, 64 and 20 bytes.
    const UINT32 ToPageEnd = kPage - static_cast<UINT32>(Address % kPage);
    if (ToPageEnd < Count) Count = ToPageEnd;
  }
  for (UINT32 Attempt = 0; Attempt < kAttempts; ++Attempt) {
    // Programming can only clear bits, so 0xFF data changes nothing. The chunk then counts as done
    // without a command or a read-back.
    if (VerifyRange(reinterpret_cast<UINTN>(Source), nullptr, Count, false, false)) break;
    WriteEnable();
    UINT8 Opcode = gSpiFlash.Active.ProgramCmd.Opcode;
    const UINT32 Offset = M ? ToFlashOffset(Address) : static_cast<UINT32>(Address);
    const BOOLEAN FourByte = FourByteOpcode(Offset, Count, FLASH_KIND_PROGRAM, &Opcode);
    const UINT8 Al = AddressLength(Mode, FourByte);
    // The transmit count covers address and data, at most 4 + 64 = 68 bytes.
    SpiTransact(Opcode, static_cast<UINT8>(Al + Count), 0, Al, Offset, const_cast<VOID *>(Source), 1);
    FlushChanged(Address, Offset, Count, M);
    if (VerifyRange(Address, Source, Count, true, M)) break;
    if (Attempt + 1 == kAttempts) return false;
  }
  *Length -= Count;
  return true;
}

VOID PartClearProtection() {
  UINT8 Status = 0;
  SpiTransact(gSpiFlash.Active.ReadStatusCmd.Opcode, 0, 1, 0, 0, &Status, 0);
  const UINT8 Maker = static_cast<UINT8>(gSpiFlash.JedecId);
  // The low byte of JedecId is the manufacturer, which decides the status bits that count as
  // protection. If none is set, no write is sent.
  const UINT8 Protection = Status & (Maker == 0x1F ? 0x0C : 0x1C);
  if (Protection == 0) return;
  const UINT8 Enable =
      Maker == 0xBF ? gSpiFlash.Active.EnableWriteStatusCmd.Opcode : gSpiFlash.Active.WriteEnableCmd.Opcode;
  SpiTransact(Enable, 0, 0, 0, 0, nullptr, 0);
  UINT8 Zero = 0;
  // Zero goes to the whole status register, so other writable bits are cleared along with the
  // protection bits.
  SpiTransact(gSpiFlash.Active.WriteStatusCmd.Opcode, 1, 0, 0, 0, &Zero, 1);
}

BOOLEAN PartBeginUpdate() {
  const BOOLEAN Previous = gSpiFlash.Updating;
  // This is a flag, not a counter: one PartEndUpdate clears it however many begins came before.
  gSpiFlash.Updating = true;
  return Previous;
}

VOID PartEndUpdate() { gSpiFlash.Updating = false; }

BOOLEAN PartGetBlockMap(UINT32 **Map, UINT32 *Count) {
  if (Map == nullptr || Count == nullptr) return false;
  *Count = 1;
  // The caller receives a pointer into gSpiFlash, not a copy; the single entry is the erase block
  // size.
  gSpiFlash.BlockMap[0] = gSpiFlash.OpsTable.EraseBlockSize;
  *Map = gSpiFlash.BlockMap;
  return true;
}

EFI_STATUS PartConvertPointers(EFI_RUNTIME_SERVICES *RuntimeServices) {
  if (RuntimeServices == nullptr || RuntimeServices->ConvertPointer == nullptr) return EFI_INVALID_PARAMETER;
  // ConvertPointer rewrites the field in place, so a second run would move the addresses twice.
  // SpiFlashConvertPointers prevents that with its Converted flag.
  const auto Convert = [RuntimeServices](UINTN *Address) {
    return RuntimeServices->ConvertPointer(0, static_cast<VOID **>(static_cast<VOID *>(Address)));
  };
  const EFI_STATUS Status = Convert(&gSpiFlash.Controller);
  // The ROM access steps reach their registers through addresses of their own; they are used at
  // runtime as well, so they move too.
  Convert(&gSpiFlash.RomController);
  Convert(&gSpiFlash.FchRomBlock);
  Convert(&gSpiFlash.FchSmiBlock);
  return Status;
}

VOID FlashBeginUpdate() {
  for (UINT32 I = 0; gSpiFlash.PreUpdate[I] != nullptr; ++I) gSpiFlash.PreUpdate[I]();
  // Identification sends commands of its own, so it comes after the unlock steps; it is tried
  // again here if start-up found no part.
  if (gSpiFlash.Ops == nullptr) IdentifyFlashPart(gSpiFlash.FlashBase);
  if (gSpiFlash.Ops == nullptr) return;
  gSpiFlash.Ops->PartBeginUpdate();
}

VOID FlashEndUpdate() {
  if (gSpiFlash.Ops == nullptr) IdentifyFlashPart(gSpiFlash.FlashBase);
  if (gSpiFlash.Ops != nullptr) gSpiFlash.Ops->PartEndUpdate();
  // The controller is locked again even when no part answered: FlashBeginUpdate unlocked it
  // before it looked for one, and nothing else would lock it.
  for (UINT32 I = 0; gSpiFlash.PostUpdate[I] != nullptr; ++I) gSpiFlash.PostUpdate[I]();
}

BOOLEAN FlashProgram(UINT64 Address, const VOID *Source, UINT32 Length, BOOLEAN M) {
  if (gSpiFlash.Ops == nullptr) IdentifyFlashPart(gSpiFlash.FlashBase);
  if (gSpiFlash.Ops == nullptr) return false;
  const UINT8 *From = static_cast<const UINT8 *>(Source);
  UINT32 Remaining = Length;
  while (Remaining != 0) {
    // PartProgram chooses the chunk size itself; the drop in Remaining tells how far to advance
    // both pointers.
    const UINT32 Before = Remaining;
    if (!gSpiFlash.Ops->PartProgram(Address, From, &Remaining, M)) return false;
    Address += Before - Remaining;
    From += Before - Remaining;
  }
  return true;
}

BOOLEAN FlashEraseBlock(UINT64 Address) {
  // Addresses below the flash size are taken as offsets, all others as processor addresses.
  const BOOLEAN M = Address >= gSpiFlash.EraseBlockFlashSize;
  if (gSpiFlash.Ops == nullptr) IdentifyFlashPart(gSpiFlash.FlashBase);
  if (gSpiFlash.Ops == nullptr) return false;
  return gSpiFlash.Ops->PartErase(Address, kBlock4K, M) == EFI_SUCCESS;
}
