// Driver-wide flags: plain bytes, set once and never cleared. A part that reads a flag before the
// part that sets it is built sees it false.
#pragma once

#include "platform/uefi_types.h"

struct DRIVER_FLAGS {
  UINT8 BootServicesEnded;  // set at ExitBootServices
  UINT8 WritesForwarded;    // SetVariable goes to the SMM handler
  UINT8 ReadsForwarded;     // every service goes to the SMM handler
  UINT8 LockingEnabled;     // the variable lock list is in force (ready to lock)
  UINT8 HpetReleased;       // the guard leaves the HPET alone (after ExitBootServices)
};

// The flags in the driver state.
extern DRIVER_FLAGS &gFlags;
