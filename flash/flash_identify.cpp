/*
 * Finds out which serial flash part is fitted and fills gSpiFlash with what is needed to drive it.
 * IdentifyFlashPart tries four part groups in turn; for each, IdentifyGroup reads the JEDEC ID
 * with that group's own command template and looks up the low 16 bits in the group's table. The
 * matching row gives the size and the template changes, and the changed template is then copied to
 * Active and into the operations table. Address mode comes after that, because it depends on the
 * size and ID just recorded. The remaining functions switch or read that mode and choose 4-byte
 * opcodes for accesses beyond 16 MiB.
 */
#include "flash/flash_identify.h"

#include <string.h>

#include "flash/flash_part_ops.h"
#include "flash/spi_controller_access.h"
#include "platform/board_hardware.h"
#include "platform/hardware_access.h"

namespace {

constexpr UINT32 KiB = 1024;
constexpr UINT32 MiB = 1024 * 1024;
// The reach of a 3-byte address, 2^24 bytes. Parts up to this size are never sent an address mode
// command.
constexpr UINT32 k16MiB = 16 * MiB;
// Assumed when the capacity byte has no entry in the row's rule, so an unknown density still gets
// a usable non-zero size.
constexpr UINT32 kDefaultSize = 32 * MiB;
constexpr UINT8 kEnterFourByte = 0xB7;
constexpr UINT8 kExitFourByte = 0xE9;
constexpr UINT8 kExitFourByteAlt = 0x29;
constexpr UINT8 kNoOpcode = 0xFF;

// How the third ID byte becomes a size. RULE_FIXED ignores that byte and takes the row's
// FixedSize, which is 0 and unused under the other rules.
enum SIZE_RULE : UINT8 { RULE_A, RULE_B, RULE_C, RULE_I, RULE_FIXED };

// What a row changes beyond its size.
enum ROW_CHANGE : UINT8 {
  CHANGE_NONE,
  CHANGE_NO_ENABLE_WRITE_STATUS,  // EnableWriteStatusCmd opcode 0
  CHANGE_SST25VF,                 // page programming from 8 MiB on
  CHANGE_SPANSION_25FL,           // 64 KiB small erase; the 64 MiB part is a Cypress 25FS-S
  CHANGE_SMALL_ERASE_64K,         // EraseSmallCmd 0xD8, erase block 64 KiB
  CHANGE_STM_25P,                 // EraseSmallCmd 0xD8, 256 KiB blocks on the 16 MiB part
  CHANGE_STM_25PE,                // EraseSmallCmd 0xDB, 256-byte blocks
  CHANGE_PMC_25LV,                // EraseSmallCmd 0xD7
  CHANGE_NO_64K_ERASE,            // Erase64KCmd opcode 0xFF
};

// Id16 holds the maker in its low byte and the second ID byte above it, so 0x40EF matches a part
// that answers EF 40.
struct PART_ROW {
  UINT16 Id16;
  const char *Name;
  SIZE_RULE Rule;
  UINT32 FixedSize;
  ROW_CHANGE Change;
};

constexpr PART_ROW kSst25vfEsmtRows[] = {
    {0x208C, "ESMT 25L T Series", RULE_A, 0, CHANGE_NONE},
    {0x218C, "ESMT 25L B Series", RULE_A, 0, CHANGE_NO_ENABLE_WRITE_STATUS},
    {0x25BF, "SST 25VF Series", RULE_C, 0, CHANGE_SST25VF},
};

constexpr PART_ROW kGeneralRows[] = {
    {0x0201, "Spansion 25FL Series", RULE_B, 0, CHANGE_SPANSION_25FL},
    {0x2001, "Spansion 25FL(P) Series", RULE_A, 0, CHANGE_SMALL_ERASE_64K},
    {0x201C, "EON 25P Series", RULE_A, 0, CHANGE_SMALL_ERASE_64K},
    {0x2020, "STM/Micron/Numonyx 25P Series", RULE_A, 0, CHANGE_STM_25P},
    {0x8020, "STM/Numonyx 25PE Series", RULE_A, 0, CHANGE_STM_25PE},
    {0x8989, "Intel/Numonyx 25F160/320", RULE_I, 0, CHANGE_SMALL_ERASE_64K},
    {0x9D7F, "PMC 25LV/LQ Series", RULE_B, 0, CHANGE_PMC_25LV},
    {0x377F, "AMIC 25L Series", RULE_B, 0, CHANGE_NONE},
    {0x26BF, "SST 26VF Series", RULE_C, 0, CHANGE_NONE},
    {0x3037, "AMIC 25L/LQ Series", RULE_A, 0, CHANGE_NONE},
    {0x4037, "AMIC 25L/LQ Series", RULE_A, 0, CHANGE_NONE},
    {0x301C, "EON 25F/Q/S/QH Series", RULE_A, 0, CHANGE_NONE},
    {0x311C, "EON 25F/Q/S/QH Series", RULE_A, 0, CHANGE_NONE},
    {0x381C, "EON 25F/Q/S/QH Series", RULE_A, 0, CHANGE_NONE},
    {0x701C, "EON 25F/Q/S/QH Series", RULE_A, 0, CHANGE_NONE},
    {0x408C, "ESMT 25L QA/PA Series", RULE_A, 0, CHANGE_NONE},
    {0x418C, "ESMT 25L QA/PA Series", RULE_A, 0, CHANGE_NONE},
    {0x32F8, "FIDELIX 25Q Series", RULE_A, 0, CHANGE_NONE},
    {0x43F8, "FIDELIX 25M Series", RULE_A, 0, CHANGE_NONE},
    {0x40A1, "Fudan FM25Q Series", RULE_A, 0, CHANGE_NONE},
    {0x28A1, "Fudan FM25W Series", RULE_A, 0, CHANGE_NONE},
    {0x40C8, "GigaDevice 25Q Series", RULE_A, 0, CHANGE_NONE},
    {0x60C8, "GigaDevice 25Q Series", RULE_A, 0, CHANGE_NONE},
    {0x47C8, "GigaDevice 25B Series", RULE_A, 0, CHANGE_NONE},
    {0x67C8, "GigaDevice 25LB Series", RULE_A, 0, CHANGE_NONE},
    {0x609D, "ISSI 25LP Series", RULE_A, 0, CHANGE_NONE},
    {0x709D, "ISSI 25WP Series", RULE_A, 0, CHANGE_NONE},
    {0xBA20, "Micron/Numonyx 25Q Series", RULE_A, 0, CHANGE_NONE},
    {0xBB20, "Micron/Numonyx 25Q Series", RULE_A, 0, CHANGE_NONE},
    {0x7020, "STM/Micron/Numonyx 25PF/PX Series", RULE_A, 0, CHANGE_NONE},
    {0x7120, "STM/Micron/Numonyx 25PF/PX Series", RULE_A, 0, CHANGE_NONE},
    {0x20C2, "MXIC 25L/U Series", RULE_A, 0, CHANGE_NONE},
    {0x24C2, "MXIC 25L/U Series", RULE_A, 0, CHANGE_NONE},
    {0x25C2, "MXIC 25L/U Series", RULE_A, 0, CHANGE_NONE},
    {0x5EC2, "MXIC 25L/U Series", RULE_A, 0, CHANGE_NONE},
    {0x28C2, "MXIC 25R Series", RULE_A, 0, CHANGE_NONE},
    {0x75C2, "MXIC 77L Series", RULE_A, 0, CHANGE_NONE},
    {0x4001, "Spansion 25FL(K) Series", RULE_A, 0, CHANGE_NONE},
    {0x6001, "Spansion 25FL(L) Series", RULE_A, 0, CHANGE_NONE},
    {0x30EF, "Winbond 25X/Q Series", RULE_A, 0, CHANGE_NONE},
    {0x40EF, "Winbond 25X/Q Series", RULE_A, 0, CHANGE_NONE},
    {0x50EF, "Winbond 25X/Q Series", RULE_A, 0, CHANGE_NONE},
    {0x60EF, "Winbond 25X/Q Series", RULE_A, 0, CHANGE_NONE},
    {0x70EF, "Winbond 25X/Q Series", RULE_A, 0, CHANGE_NONE},
    {0x71EF, "Winbond 25X/Q Series", RULE_A, 0, CHANGE_NONE},
    {0x80EF, "Winbond 25X/Q Series", RULE_A, 0, CHANGE_NONE},
    {0x4020, "XMC 25QH Series", RULE_A, 0, CHANGE_NONE},
    {0x6020, "XMC 25QH Series", RULE_A, 0, CHANGE_NONE},
    {0x3820, "XMC 25QU Series", RULE_A, 0, CHANGE_NONE},
    {0x4120, "XMC 25QU Series", RULE_A, 0, CHANGE_NONE},
    {0x5020, "XMC 25QU Series", RULE_A, 0, CHANGE_NONE},
    {0x4320, "XMC 25RH Series", RULE_A, 0, CHANGE_NONE},
    {0x4420, "XMC 25RU Series", RULE_A, 0, CHANGE_NONE},
    {0x400B, "XTX 25F Series", RULE_A, 0, CHANGE_NONE},
};

constexpr PART_ROW kAtmelAdestoRows[] = {
    {0x321F, "ADESTO AT25SF641", RULE_FIXED, 8 * MiB, CHANGE_NO_ENABLE_WRITE_STATUS},
    {0x421F, "ADESTO AT25SL128A", RULE_FIXED, 16 * MiB, CHANGE_NO_ENABLE_WRITE_STATUS},
    {0x431F, "ADESTO AT25SL641", RULE_FIXED, 8 * MiB, CHANGE_NO_ENABLE_WRITE_STATUS},
    {0x441F, "ATMEL 26DF041/25DF041", RULE_FIXED, 512 * KiB, CHANGE_NO_64K_ERASE},
    {0x451F, "ATMEL 26DF081/25DF081", RULE_FIXED, 1 * MiB, CHANGE_NONE},
    {0x461F, "ATMEL 26DF161/25DQ161", RULE_FIXED, 2 * MiB, CHANGE_NONE},
    {0x861F, "ATMEL 26DF161/25DQ161", RULE_FIXED, 2 * MiB, CHANGE_NONE},
    {0x471F, "ATMEL 26DF321/25DF321", RULE_FIXED, 4 * MiB, CHANGE_NONE},
    {0x481F, "ATMEL 26DF641/25DF641", RULE_FIXED, 8 * MiB, CHANGE_NONE},
};

constexpr PART_ROW kSst25lfRows[] = {
    {0x44BF, "SST 25LF040", RULE_FIXED, 512 * KiB, CHANGE_NONE},
    {0x80BF, "SST 25LF080", RULE_FIXED, 1 * MiB, CHANGE_NONE},
};

struct PART_GROUP {
  const PART_ROW *Rows;
  UINT32 RowCount;
};

// Indexed by the same FLASH_GROUP_* number as gSpiFlash.Templates, so the order here must follow
// those constants; otherwise a group's IDs would be read and patched through another group's
// template.
constexpr PART_GROUP kGroups[FLASH_GROUP_COUNT] = {
    {kSst25vfEsmtRows, sizeof(kSst25vfEsmtRows) / sizeof(PART_ROW)},
    {kGeneralRows, sizeof(kGeneralRows) / sizeof(PART_ROW)},
    {kAtmelAdestoRows, sizeof(kAtmelAdestoRows) / sizeof(PART_ROW)},
    {kSst25lfRows, sizeof(kSst25lfRows) / sizeof(PART_ROW)},
};

UINT32 SizeByRule(SIZE_RULE Rule, UINT8 C, UINT32 FixedSize) {
  switch (Rule) {
    case RULE_A:
      // The byte is the power of two: 0x18 gives 1 << 24, 16 MiB. The codes below break that
      // pattern and need their own lines.
      if (C >= 0x10 && C <= 0x1B) return 1u << C;
      if (C == 0x20) return 64 * MiB;
      if (C == 0x21) return 128 * MiB;
      if (C == 0x36) return 4 * MiB;
      if (C == 0x37) return 8 * MiB;
      if (C == 0x38) return 16 * MiB;
      return kDefaultSize;
    case RULE_B:
      // One power higher than rule A: 0x17 gives 1 << 24, 16 MiB. 0x18 needs no line, since 1 <<
      // 25 equals the 32 MiB default.
      if (C >= 0x12 && C <= 0x17) return 1u << (C + 1);
      if (C == 0x20) return 64 * MiB;
      if (C == 0x46) return 4 * MiB;
      return kDefaultSize;
    case RULE_C:
      // These codes follow no formula, so each is looked up; 0x8E, for instance, is 1 MiB and 0x4B
      // is 8 MiB.
      if (C == 0x01 || C == 0x41) return 2 * MiB;
      if (C == 0x02 || C == 0x4A) return 4 * MiB;
      if (C == 0x43 || C == 0x4B) return 8 * MiB;
      if (C == 0x8C) return 256 * KiB;
      if (C == 0x8D) return 512 * KiB;
      if (C == 0x8E) return 1 * MiB;
      return kDefaultSize;
    case RULE_I:
      if (C == 0x11 || C == 0x15) return 2 * MiB;
      if (C == 0x12 || C == 0x16) return 4 * MiB;
      if (C == 0x13 || C == 0x17) return 8 * MiB;
      return kDefaultSize;
    case RULE_FIXED:
      return FixedSize;
  }
  return kDefaultSize;
}

// The row's changes to its group's template and the part's size; returns the name to record.
const char *ApplyRow(UINT32 Group, const PART_ROW &Row, UINT8 Capacity) {
  FLASH_COMMAND_SET &T = gSpiFlash.Templates[Group];
  // Must come before the switch, where several cases choose block size, program unit or name by
  // FlashSize.
  gSpiFlash.FlashSize = SizeByRule(Row.Rule, Capacity, Row.FixedSize);
  // Gives general parts a 4 KiB erase block first; the cases below override it for rows whose
  // small erase command covers a different size.
  if (Group == FLASH_GROUP_GENERAL) T.EraseBlockSize = 4 * KiB;
  const char *Name = Row.Name;
  switch (Row.Change) {
    case CHANGE_NONE:
      break;
    case CHANGE_NO_ENABLE_WRITE_STATUS:
      T.EnableWriteStatusCmd.Opcode = 0;
      break;
    case CHANGE_SST25VF:
      // Capacity 0x4B is 8 MiB and gets 256-byte programming; 0x4A is 4 MiB and keeps the
      // template's unit.
      if (gSpiFlash.FlashSize >= 8 * MiB) T.ProgramUnit = 256;
      break;
    case CHANGE_SPANSION_25FL:
      T.EraseSmallCmd.Opcode = 0xD8;
      T.EraseBlockSize = 64 * KiB;
      // Reached with capacity byte 0x20 under rule B. The 256 KiB block replaces the 64 KiB set
      // just above, while the 0xD8 small erase opcode stays.
      if (gSpiFlash.FlashSize == 64 * MiB) {
        Name = "Cypress 25FS-S Series";
        T.Erase64KCmd.Opcode = kNoOpcode;
        T.EraseBlockSize = 256 * KiB;
      }
      break;
    case CHANGE_SMALL_ERASE_64K:
      T.EraseSmallCmd.Opcode = 0xD8;
      T.EraseBlockSize = 64 * KiB;
      break;
    case CHANGE_STM_25P:
      T.EraseSmallCmd.Opcode = 0xD8;
      // Capacity 0x18 is 16 MiB and gets 256 KiB blocks; 0x17 is 8 MiB and gets 64 KiB.
      T.EraseBlockSize = gSpiFlash.FlashSize == 16 * MiB ? 256 * KiB : 64 * KiB;
      break;
    case CHANGE_STM_25PE:
      T.EraseSmallCmd.Opcode = 0xDB;
      T.EraseBlockSize = 256;
      break;
    case CHANGE_PMC_25LV:
      T.EraseSmallCmd.Opcode = 0xD7;
      break;
    case CHANGE_NO_64K_ERASE:
      T.Erase64KCmd.Opcode = kNoOpcode;
      break;
  }
  return Name;
}

// Returns false, with *OpsOut and the recorded part untouched, when no row has the ID; the caller
// can then try the next group.
BOOLEAN IdentifyGroup(UINT32 Group, FLASH_PART_OPS **OpsOut) {
  const UINT32 Id = ReadJedecId(&gSpiFlash.Templates[Group]);
  const UINT16 Id16 = static_cast<UINT16>(Id);
  const PART_ROW *Row = nullptr;
  for (UINT32 I = 0; I < kGroups[Group].RowCount && Row == nullptr; ++I) {
    if (kGroups[Group].Rows[I].Id16 == Id16) Row = &kGroups[Group].Rows[I];
  }
  if (Row == nullptr) return false;

  // Bits 16 to 23 are the capacity byte. An answer of EF 40 18 makes Id 0x1840EF: Id16 is 0x40EF,
  // the capacity 0x18 and the size 16 MiB.
  const char *Name = ApplyRow(Group, *Row, static_cast<UINT8>(Id >> 16));
  for (UINT32 I = 0; Name[I] != '\0' && I < FLASH_PART_NAME_SIZE - 1; ++I) gSpiFlash.PartName[I] = Name[I];

  const FLASH_COMMAND_SET &T = gSpiFlash.Templates[Group];
  *OpsOut = &gSpiFlash.OpsTable;
  // The whole table is reset before its fields are set below; resetting it later would wipe them.
  // The template is copied only now, after ApplyRow has changed it.
  gSpiFlash.OpsTable = FLASH_PART_OPS_INITIAL;
  gSpiFlash.Active = T;
  gSpiFlash.JedecId = Id;
  gSpiFlash.Id16 = Id16;
  gSpiFlash.OpsTable.ProgramUnit = T.ProgramUnit;
  gSpiFlash.OpsTable.EraseBlockSize = T.EraseBlockSize;
  gSpiFlash.OpsTable.PartName = gSpiFlash.PartName;
  // Needs FlashSize and Id16 already recorded. The SST 25LF parts are at most 1 MiB, so they have
  // no 4-byte mode to leave, and the window settings stay as they were.
  if (Group != FLASH_GROUP_SST25LF) SetUpAddressMode();
  gSpiFlash.EraseBlockFlashSize = gSpiFlash.FlashSize;
  return true;
}

}  // namespace

UINT32 ReadJedecId(const FLASH_COMMAND_SET *Template) {
  // Starts at zero so that a transfer that delivers nothing yields ID 0, which matches no row.
  UINT8 Bytes[3] = {0, 0, 0};
  SpiTransact(Template->ReadIdCmd.Opcode, 0, 3, 0, 0, Bytes, 0);
  // The first byte received, the maker, lands in the lowest bits; the tables and the maker tests
  // on Id16 rely on this order.
  return Bytes[0] | static_cast<UINT32>(Bytes[1]) << 8 | static_cast<UINT32>(Bytes[2]) << 16;
}

// The flash base argument is ignored here and in the three below: the ID comes from an SPI
// command, not from mapped flash.
BOOLEAN IdentifySst25vfEsmt(UINTN, FLASH_PART_OPS **OpsOut) { return IdentifyGroup(FLASH_GROUP_SST25VF_ESMT, OpsOut); }
BOOLEAN IdentifyGeneral(UINTN, FLASH_PART_OPS **OpsOut) { return IdentifyGroup(FLASH_GROUP_GENERAL, OpsOut); }
BOOLEAN IdentifyAtmelAdesto(UINTN, FLASH_PART_OPS **OpsOut) { return IdentifyGroup(FLASH_GROUP_ATMEL_ADESTO, OpsOut); }
BOOLEAN IdentifySst25lf(UINTN, FLASH_PART_OPS **OpsOut) { return IdentifyGroup(FLASH_GROUP_SST25LF, OpsOut); }

// Stops at the first group that recognises the part. If none does, or there is no SPI controller,
// gSpiFlash.Ops keeps its earlier value, so callers must not take a return from here as proof of a
// match.
VOID IdentifyFlashPart(UINTN FlashBase) {
  if (!gBoardHardware.SpiController) return;  // nothing answers where the controller would be
  if (IdentifySst25vfEsmt(FlashBase, &gSpiFlash.Ops)) return;
  if (IdentifyGeneral(FlashBase, &gSpiFlash.Ops)) return;
  if (IdentifyAtmelAdesto(FlashBase, &gSpiFlash.Ops)) return;
  IdentifySst25lf(FlashBase, &gSpiFlash.Ops);
}

VOID SetUpAddressMode() {
  UINT32 Eax = 0;
  gHardware->Cpuid(1, 0, &Eax, nullptr, nullptr, nullptr);
  // The mask keeps the family and extended model fields of CPUID leaf 1 and drops base model and
  // stepping. A signature of 0x00830F10 becomes 0x00830F00 and passes; 0x00800F11 becomes
  // 0x00800F00 and does not. Bit 0 of R50 must be set as well.
  if ((Eax & 0x0FFF0F00u) >= 0x00830F00u && (gSpiFlash.R50 & 1) != 0) {
    gSpiFlash.RemapActive = true;
    gSpiFlash.WindowSize = FLASH_WINDOW_64M;
    // Only larger parts are switched to 4-byte addressing; the 64 MiB window is recorded for
    // smaller ones too.
    if (gSpiFlash.FlashSize > k16MiB) SpiTransact(kEnterFourByte, 0, 0, 0, 0, nullptr, 0);
    return;
  }
  // Otherwise the part is put into 3-byte mode, in case it was left in 4-byte mode. This sends
  // nothing to a part of 16 MiB or less.
  SetAddressMode(gSpiFlash.Id16, 3);
}

// True means that the command was sent, not that the part has changed mode; ReadAddressMode can
// ask for that. A small part or a Mode other than 3 or 4 gives false with nothing sent.
BOOLEAN SetAddressMode(UINT16 Id16, UINT8 Mode) {
  if (gSpiFlash.FlashSize <= k16MiB) return false;
  UINT8 Opcode;
  if (Mode == 3) {
    const UINT8 Maker = static_cast<UINT8>(Id16);
    // Leaving 4-byte mode takes 0x29 on maker 0x9D and on IDs 0x6020 and 0x7020, and 0xE9 on the
    // rest. Entering it is 0xB7 for all.
    Opcode = (Maker == 0x9D || Id16 == 0x6020 || Id16 == 0x7020) ? kExitFourByteAlt : kExitFourByte;
  } else if (Mode == 4) {
    Opcode = kEnterFourByte;
  } else {
    return false;
  }
  SpiTransact(Opcode, 0, 0, 0, 0, nullptr, 0);
  return true;
}

// Reads the status register in which the maker shows the current mode and tests its mode bit.
// Register and bit differ by maker, and within makers 0x20 and 0xC8 also by part. Makers not
// listed give 3 without any transfer.
UINT8 ReadAddressMode(UINT16 Id16) {
  UINT8 Command = 0;
  UINT8 Mask = 0;
  switch (static_cast<UINT8>(Id16)) {
    case 0x20:
      if (Id16 == 0x4320) {
        Command = 0x15, Mask = 0x01;
      } else if (Id16 == 0x6020 || Id16 == 0x7020) {
        Command = 0x16, Mask = 0x80;
      } else {
        Command = 0x70, Mask = 0x01;
      }
      break;
    case 0x9D: Command = 0x16, Mask = 0x80; break;
    case 0xC2: Command = 0x15, Mask = 0x20; break;
    case 0xC8:
      Command = Id16 == 0x40C8 ? 0x35 : 0x70;
      Mask = 0x01;
      break;
    case 0xEF: Command = 0x15, Mask = 0x01; break;
    default: return 3;
  }
  // Zero beforehand, so a transfer that stores nothing reads as 3-byte mode.
  UINT8 Value = 0;
  SpiTransact(Command, 0, 1, 0, 0, &Value, 0);
  return (Value & Mask) != 0 ? 4 : 3;
}

UINT8 CurrentAddressMode() {
  // Before identification JedecId is 0, and smaller parts need no fourth address byte; both cases
  // answer 3 without touching the bus.
  if (gSpiFlash.JedecId != 0 && gSpiFlash.FlashSize > k16MiB) return ReadAddressMode(gSpiFlash.Id16);
  return 3;
}

// For erases *Opcode is input as well as output: the caller puts the 3-byte opcode there first. On
// false it is left unchanged and that opcode should be used.
BOOLEAN FourByteOpcode(UINT32 Offset, UINT32 Length, UINT8 Kind, UINT8 *Opcode) {
  // The end of the range decides, not its start. 4 KiB at 0xFFF000 ends exactly at 16 MiB and
  // keeps the 3-byte form; 4 KiB at 0x1000000 needs the 4-byte one.
  if (Kind >= 3 || static_cast<UINT32>(Offset + Length) <= k16MiB || gSpiFlash.FlashSize <= k16MiB) return false;
  switch (Kind) {
    case FLASH_KIND_READ: *Opcode = 0x13; break;
    case FLASH_KIND_PROGRAM: *Opcode = 0x12; break;
    default:
      // The 4-byte form of the erase being sent: a 64 KiB-command erase stays one, whatever the
      // step (a part with larger blocks erases them with it); other opcodes go by the length.
      if (*Opcode == 0xD8) {
        *Opcode = 0xDC;
      } else if (*Opcode == 0x20) {
        *Opcode = 0x21;
      } else {
        *Opcode = Length == 0x10000 ? 0xDC : 0x21;
      }
      break;
  }
  return true;
}
