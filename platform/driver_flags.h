// Driver-wide flags: plain bytes, set once and never cleared.
#pragma once

#include "platform/uefi_types.h"

extern UINT8 BootServicesEnded;
extern UINT8 WritesForwarded;
extern UINT8 ReadsForwarded;
extern UINT8 LockingEnabled;
extern UINT8 HpetReleased;
