/*
 * Defines the lock protocol's GUID and its single instance, whose only member points to
 * RequestToLock.
 */
#include "driver/variable_lock_protocol.h"

#include "driver/smm_forwarding.h"

constinit const EFI_GUID EDKII_VARIABLE_LOCK_PROTOCOL_GUID = {
    0xCD3D0A05, 0x9E24, 0x437C, {0xA8, 0x91, 0x1E, 0xE0, 0x53, 0xDB, 0x76, 0x38}};

constinit EDKII_VARIABLE_LOCK_PROTOCOL gVariableLock = {RequestToLock};
