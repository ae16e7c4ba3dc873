// The platform setup's say in Secure Boot: the SecureBootSetup record, the system access check and
// the key override derived from them, and the guard on writes of SecureBootSetup.
#pragma once

#include "platform/uefi_types.h"

// The seven bytes of SecureBootSetup: byte 0 enables Secure Boot (SecureBoot is published as 1
// only with it and an enrolled PK), byte 1 allows custom key management; the rest belong to the
// setup and are not interpreted here.
#define SECURE_BOOT_SETUP_SIZE 7u
struct SECURE_BOOT_SETUP {
  UINT8 Bytes[SECURE_BOOT_SETUP_SIZE];
};
#define SECURE_BOOT_SETUP_ENABLE 0
#define SECURE_BOOT_SETUP_CUSTOM_KEYS 1
// The values that stand until the variable is read, and stay when it cannot be read.
#define SECURE_BOOT_SETUP_BUILT_IN {{0, 1, 0, 0, 4, 4, 4}}

typedef bool (*ACCESS_CHECK)();
// The predicates that grant access, asked in order until one passes; null-terminated.
extern const ACCESS_CHECK ACCESS_CHECK_LIST[];

// Refreshes the record from SecureBootSetup (before ExitBootServices only; afterwards EFI_SUCCESS
// and the record stays). A record longer than seven bytes gives its first seven. The read's
// error otherwise, with the record unchanged.
EFI_STATUS ReadSecureBootSetup();

// SystemAccess holds the byte 0 with attributes exactly BOOTSERVICE_ACCESS.
bool IsSystemAccessGranted();

// The key variables may be changed without signatures and DeployedMode cleared: before
// ExitBootServices, when access is granted and custom key management is allowed, or while the
// way into Audit mode deletes PK.
bool IsKeyOverrideActive();

// Pre-write hook for SecureBootSetup: EFI_UNSUPPORTED (write goes on) when access is granted,
// EFI_WRITE_PROTECTED otherwise and after ExitBootServices; EFI_UNSUPPORTED for other variables.
EFI_STATUS SecureBootSetupHook(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINT64 DataSize,
                               const VOID *Data);
