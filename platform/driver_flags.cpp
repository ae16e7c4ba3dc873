/*
 * Reserves five one-byte flags, all zero until something sets them.
 */
#include "platform/driver_flags.h"

UINT8 BootServicesEnded;
UINT8 WritesForwarded;
UINT8 ReadsForwarded;
UINT8 LockingEnabled;
UINT8 HpetReleased;
