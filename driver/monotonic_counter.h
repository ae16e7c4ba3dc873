// The monotonic counter services. The count is HighPart * 2^32 + LowPart: LowPart lives in memory
// and starts at 0 in every boot; HighPart is loaded from the variable MonotonicCounter on first
// use and written back every time it grows, so the count keeps growing from boot to boot.
#pragma once

#include "platform/uefi_types.h"

#define MONOTONIC_COUNTER_ATTRIBUTES \
  (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)

// Name of the variable (vendor DRIVER_VARIABLE_GUID) that keeps the last high count handed out.
extern const CHAR16 MONOTONIC_COUNTER_NAME[];

// The high and low halves of the count; 0 at start. A HighPart of 0 means "not loaded yet".
struct MONOTONIC_COUNTER_STATE {
  UINT32 HighPart;
  UINT32 LowPart;
};

// The counter in the driver state.
extern MONOTONIC_COUNTER_STATE &gCounter;

// Boot service: the next 64-bit count. EFI_INVALID_PARAMETER without Count; when the low half
// wraps, the status of the high count's advance, and on its failure nothing changes.
EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64 *Count);
// Runtime service: advances the high count and stores it in MonotonicCounter, through the
// published variable services. EFI_INVALID_PARAMETER without HighCount; a failed read (other than
// a missing variable) or a failed write is returned, and *HighCount and the count in memory are
// then left alone: a count that could not be stored is never handed out.
EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32 *HighCount);
