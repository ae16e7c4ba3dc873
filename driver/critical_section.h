// The service guard that GetVariable, GetNextVariableName and SetVariable pass through. It lets one
// call in at a time and, while a call is inside, keeps interrupt-driven code of this processor out:
// every 8259 line masked, the HPET halted (until the timer is released at ExitBootServices) and
// SMIs blocked at the FCH (as long as writes are served here rather than in SMM, and only on a
// board that has the FCH SMI control bytes, see platform/board_hardware.h).
#pragma once

#include "platform/uefi_types.h"

#define CRITICAL_SECTION_SIGNATURE 0x5F53435Fu  // "_CS_"

struct CRITICAL_SECTION {
  UINT32 Signature;
  UINT8 Owned;            // 1 while a call is inside
  UINT8 SmiWasEnabled;    // SMIs were allowed at entry; recorded only while writes are not forwarded
  UINT8 SavedMasterMask;  // master 8259 mask at entry
  UINT8 SavedSlaveMask;   // slave 8259 mask at entry
};

// Fixed platform addresses of what the guard touches.
#define PIC_MASTER_MASK_PORT 0x21  // OCW1 of the master 8259
#define PIC_SLAVE_MASK_PORT 0xA1   // OCW1 of the slave 8259
#define FCH_MMIO_BASE_ADDRESS 0xFED80000u
#define FCH_SMI_DISABLE_OFFSET 0x29Bu         // bit 7: 1 = SMIs blocked
#define FCH_SMI_DISABLE_BIT 0x80u
#define FCH_SMI_SOURCE_CONTROL_OFFSET 0x2B2u  // bit 6: cleared while SMIs are blocked
#define FCH_SMI_SOURCE_CONTROL_BIT 0x40u
#define HPET_MMIO_BASE_ADDRESS 0xFED00000u
#define HPET_GENERAL_CONFIG_OFFSET 0x10u  // 64-bit general configuration register
#define HPET_ENABLE_CNF 0x1ull            // main counter runs and timers may interrupt

struct GUARD_STATE {
  // The driver's record, in driver memory, and the pointer the guard follows: null until
  // InitCriticalSection; converted at the virtual address change.
  CRITICAL_SECTION Record;
  CRITICAL_SECTION *CriticalSection;
  // The HPET general configuration read at the last entry.
  UINT64 SavedHpetConfig;
  // Bases of the FCH register block and of the HPET block. Null until InitMmioBases; both are
  // converted at the virtual address change, and every access goes through them.
  VOID *FchMmioBase;
  VOID *HpetMmioBase;
};

// The guard in the driver state.
extern GUARD_STATE &gGuard;

// Points the two bases at their fixed physical addresses (library start-up).
void InitMmioBases();

// Sets up Record (signature, not owned) and makes it the driver's record.
void InitCriticalSection(CRITICAL_SECTION *Record);

// EFI_SUCCESS; EFI_ACCESS_DENIED when a call is already inside (nothing is touched);
// EFI_INVALID_PARAMETER when there is no record or its signature is wrong.
EFI_STATUS EnterCriticalSection();
// EFI_SUCCESS; EFI_NOT_STARTED when no call is inside (nothing is touched);
// EFI_INVALID_PARAMETER when there is no record or its signature is wrong.
EFI_STATUS LeaveCriticalSection();
