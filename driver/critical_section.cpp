#include "driver/critical_section.h"

#include "platform/board_hardware.h"
#include "platform/driver_flags.h"
#include "platform/hardware_access.h"

namespace {

UINTN FchRegister(UINTN Offset) { return reinterpret_cast<UINTN>(gGuard.FchMmioBase) + Offset; }
UINTN HpetRegister(UINTN Offset) { return reinterpret_cast<UINTN>(gGuard.HpetMmioBase) + Offset; }

void SetFchBits(UINTN Offset, UINT8 Bits) {
  const UINTN Address = FchRegister(Offset);
  gHardware->MmioWrite8(Address, static_cast<UINT8>(gHardware->MmioRead8(Address) | Bits));
}

void ClearFchBits(UINTN Offset, UINT8 Bits) {
  const UINTN Address = FchRegister(Offset);
  gHardware->MmioWrite8(Address, static_cast<UINT8>(gHardware->MmioRead8(Address) & ~Bits));
}

// SMIs are blocked here only while writes are served locally, and only on a board that has the
// FCH SMI control bytes.
bool BlocksSmis() { return gFlags.WritesForwarded == 0 && gBoardHardware.FchSmiControl != 0; }

bool RecordIsValid(const CRITICAL_SECTION *Cs) {
  return Cs != nullptr && Cs->Signature == CRITICAL_SECTION_SIGNATURE;
}

}  // namespace

void InitMmioBases() {
  gGuard.FchMmioBase = reinterpret_cast<VOID *>(static_cast<UINTN>(FCH_MMIO_BASE_ADDRESS));
  gGuard.HpetMmioBase = reinterpret_cast<VOID *>(static_cast<UINTN>(HPET_MMIO_BASE_ADDRESS));
}

void InitCriticalSection(CRITICAL_SECTION *Record) {
  Record->Signature = CRITICAL_SECTION_SIGNATURE;
  Record->Owned = 0;
  gGuard.CriticalSection = Record;
}

// The hardware steps keep this order: the masks are saved before they are overwritten, the SMI
// bits change only after every interrupt line is masked, and the HPET is halted last.
//
// While writes are served locally every entry blocks SMIs: the source control bit is cleared and
// the disable bit set. The exit allows them again only when they were allowed at the entry, so
// SMIs that were blocked before stay blocked, with the source control bit left clear.
EFI_STATUS EnterCriticalSection() {
  CRITICAL_SECTION *Cs = gGuard.CriticalSection;
  if (!RecordIsValid(Cs)) return EFI_INVALID_PARAMETER;
  if (Cs->Owned != 0) return EFI_ACCESS_DENIED;

  const UINT8 MasterMask = gHardware->IoRead8(PIC_MASTER_MASK_PORT);
  const UINT8 SlaveMask = gHardware->IoRead8(PIC_SLAVE_MASK_PORT);

  const bool SmiLocal = BlocksSmis();
  UINT8 SmiWasEnabled = 0;
  if (SmiLocal) {
    SmiWasEnabled = (gHardware->MmioRead8(FchRegister(FCH_SMI_DISABLE_OFFSET)) & FCH_SMI_DISABLE_BIT) == 0 ? 1 : 0;
  }

  gHardware->IoWrite8(PIC_MASTER_MASK_PORT, 0xFF);
  gHardware->IoWrite8(PIC_SLAVE_MASK_PORT, 0xFF);

  if (SmiLocal) {
    ClearFchBits(FCH_SMI_SOURCE_CONTROL_OFFSET, FCH_SMI_SOURCE_CONTROL_BIT);
    SetFchBits(FCH_SMI_DISABLE_OFFSET, FCH_SMI_DISABLE_BIT);
  }

  if (gFlags.HpetReleased == 0) {
    const UINTN Config = HpetRegister(HPET_GENERAL_CONFIG_OFFSET);
    gGuard.SavedHpetConfig = gHardware->MmioRead64(Config);
    if ((gGuard.SavedHpetConfig & HPET_ENABLE_CNF) != 0)
      gHardware->MmioWrite64(Config, gGuard.SavedHpetConfig & ~HPET_ENABLE_CNF);
  }

  Cs->Owned = 1;
  Cs->SavedMasterMask = MasterMask;
  Cs->SavedSlaveMask = SlaveMask;
  if (SmiLocal) Cs->SmiWasEnabled = SmiWasEnabled;
  return EFI_SUCCESS;
}

// The reverse of the entry: SMIs are allowed again before the interrupt lines, and the masks are
// restored last.
EFI_STATUS LeaveCriticalSection() {
  CRITICAL_SECTION *Cs = gGuard.CriticalSection;
  if (!RecordIsValid(Cs)) return EFI_INVALID_PARAMETER;
  if (Cs->Owned == 0) return EFI_NOT_STARTED;

  const UINT8 MasterMask = Cs->SavedMasterMask;
  const UINT8 SlaveMask = Cs->SavedSlaveMask;
  const bool SmiLocal = BlocksSmis();
  const UINT8 SmiWasEnabled = SmiLocal ? Cs->SmiWasEnabled : 0;

  Cs->Owned = 0;

  if (SmiLocal && SmiWasEnabled != 0) {
    SetFchBits(FCH_SMI_SOURCE_CONTROL_OFFSET, FCH_SMI_SOURCE_CONTROL_BIT);
    ClearFchBits(FCH_SMI_DISABLE_OFFSET, FCH_SMI_DISABLE_BIT);
  }

  if (gFlags.HpetReleased == 0) {
    const UINTN Config = HpetRegister(HPET_GENERAL_CONFIG_OFFSET);
    if (((gHardware->MmioRead64(Config) ^ gGuard.SavedHpetConfig) & HPET_ENABLE_CNF) != 0) {
      gHardware->MmioWrite64(Config, gGuard.SavedHpetConfig);
    }
  }

  gHardware->IoWrite8(PIC_MASTER_MASK_PORT, MasterMask);
  gHardware->IoWrite8(PIC_SLAVE_MASK_PORT, SlaveMask);
  return EFI_SUCCESS;
}
