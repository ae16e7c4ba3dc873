// The Secure Boot mode machine: the mode (User, Setup, Audit, Deployed), kept in memory and in
// DeploymentModeNv, and the volatile global variables that publish it (SetupMode, AuditMode,
// DeployedMode, SecureBoot, SignatureSupport, VendorKeys), kept consistent with the presence of
// PK at start-up and on every transition.
#pragma once

#include "platform/signature_service_protocol.h"
#include "platform/uefi_types.h"
#include "secureboot/secure_boot_setup.h"

typedef INT32 SECURE_BOOT_MODE;
#define SECURE_BOOT_MODE_USER 0
#define SECURE_BOOT_MODE_SETUP 1
#define SECURE_BOOT_MODE_AUDIT 2
#define SECURE_BOOT_MODE_DEPLOYED 3
#define SECURE_BOOT_MODE_COUNT 4

// What a mode publishes, and which of the two writable mode variables a caller may not write in it.
struct MODE_VARIABLE_ROW {
  UINT8 AuditMode;
  bool AuditModeLocked;
  UINT8 DeployedMode;
  bool DeployedModeLocked;
  UINT8 SetupMode;
};
extern const MODE_VARIABLE_ROW MODE_VARIABLE_TABLE[SECURE_BOOT_MODE_COUNT];

// Attributes of the driver's Secure Boot variables.
#define DEPLOYMENT_MODE_NV_ATTRIBUTES 0x07u  // NV, BS, RT
#define VENDOR_KEYS_NV_ATTRIBUTES 0x03u      // NV, BS
#define MODE_VARIABLE_ATTRIBUTES 0x06u       // BS, RT: the published variables are volatile
#define SIGNATURE_SUPPORT_SIZE 144u           // nine GUIDs

// What the Secure Boot part of the driver keeps between calls.
struct SECURE_BOOT_STATE {
  SECURE_BOOT_MODE Mode = SECURE_BOOT_MODE_USER;
  UINT8 VendorKeys = 1;    // 1 while the keys are the ones the platform shipped with; only goes to 0
  bool PkRemoval = false;  // true only while the way into Audit mode deletes PK
  SECURE_BOOT_SETUP Setup = SECURE_BOOT_SETUP_BUILT_IN;
  SIGNATURE_SERVICE_PROTOCOL *SignatureService = nullptr;  // null until located
  EFI_EVENT SignatureServiceEvent = nullptr;               // waits for its installation, while it does
  bool SignatureServiceConverted = false;                  // its pointers were converted (once per boot)
};

// The Secure Boot part of the driver state.
extern SECURE_BOOT_STATE &gSecureBootState;

// Start-up, once, after the stores are set up and before the services are published: reconciles
// the stored mode with PK, publishes the mode variables and locates the signature service.
// Stops at the first failed write, leaving the rest unpublished.
void InitSecureBootModes();

// Persists NewMode and rewrites the mode variables that change with it. EFI_INVALID_PARAMETER,
// with nothing written, when the current or the new mode is outside 0-3; otherwise the status of
// the first failed write or of the last write. Only the way from User to Audit reverts the stored
// mode (to User) when it fails; EFI_NOT_FOUND there when PK is missing.
EFI_STATUS ChangeSecureBootMode(SECURE_BOOT_MODE NewMode);

// Writes DeploymentModeNv through the store writer; on success the current mode becomes Mode.
// The store writer's status.
EFI_STATUS SaveDeploymentMode(SECURE_BOOT_MODE Mode);

// Sets the one-byte volatile global variable Name: in place in its store when it is there with one
// byte, otherwise through the store writer (attributes BS, RT). The status of the lookup after an
// in-place change, or the store writer's.
EFI_STATUS SetModeVariable(const CHAR16 *Name, const UINT8 *Value);

// Finds Name under Guid as GetVariable would and hands out a pointer to its data inside the store
// image (nothing is copied; the pointer holds until the next write). EFI_NOT_FOUND when absent
// (or not runtime-visible after ExitBootServices); EFI_INVALID_PARAMETER for a null Name, Guid,
// Data or DataSize. Attributes may be null.
EFI_STATUS FindVariableData(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, const UINT8 **Data,
                            UINT64 *DataSize);

// PK exists under EFI_GLOBAL_VARIABLE with an authentication attribute.
bool IsPkEnrolled();

// The mode that start-up settles on for a stored DeploymentModeNv byte (Stored false: none) and
// the presence of an enrolled PK: Setup with PK becomes User, Audit with PK Deployed, User and
// Deployed without PK Setup; a byte outside 0-3 counts as none stored.
SECURE_BOOT_MODE ReconcileStoredMode(bool Stored, UINT8 StoredMode, bool PkEnrolled);

// The row of a mode, or null for a value outside 0-3.
const MODE_VARIABLE_ROW *ModeRow(SECURE_BOOT_MODE Mode);
