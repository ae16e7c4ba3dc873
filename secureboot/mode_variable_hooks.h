// The pre-write hooks of the mode machine: writes of the key variables (followed by the mode
// change a PK write implies), caller writes of AuditMode and DeployedMode (which select a mode),
// and the read-only status and default-key variables. The driver's own writes of these
// variables go to the store writer directly and never meet the hooks.
#pragma once

#include "platform/uefi_types.h"

// PK, KEK, the image security databases and the OS recovery variables: written through the store
// writer (which vets authenticated data), then the VendorKeys state follows the key override and
// a PK write moves the mode (Setup to User and Audit to Deployed when PK is now enrolled, User and
// Deployed to Setup when it is not). The write's failure, or the state or transition's status.
// EFI_UNSUPPORTED for other variables.
EFI_STATUS KeyVariableHook(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINT64 DataSize,
                           const VOID *Data);

// AuditMode and DeployedMode under EFI_GLOBAL_VARIABLE: a byte of 1 selects Audit or Deployed
// mode, a 0 in Deployed mode under the key override returns to User; the request itself is not
// stored. EFI_WRITE_PROTECTED after ExitBootServices or while the mode locks the variable;
// EFI_INVALID_PARAMETER for a size other than 1, attributes 0 or a byte of 2 or more; EFI_SUCCESS
// for the byte already stored; otherwise the transition's status. EFI_UNSUPPORTED for others.
EFI_STATUS ModeVariableHook(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINT64 DataSize,
                            const VOID *Data);

// The read-only variables (SetupMode, SecureBoot, VendorKeys, SignatureSupport, the *Default key
// variables under EFI_GLOBAL_VARIABLE; DeploymentModeNv and VendorKeysNv under their own GUIDs):
// EFI_WRITE_PROTECTED after ExitBootServices or when the variable exists, deletion included;
// EFI_UNSUPPORTED otherwise, so that a missing one can be created once.
EFI_STATUS ReadOnlyVariableHook(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINT64 DataSize,
                                const VOID *Data);
