// The variable lock interface the driver installs once the SMM side has connected: an
// EDKII_VARIABLE_LOCK_PROTOCOL whose one member asks the SMM variable handler to make a variable
// read-only. Requests go to SMM through the communication buffer (driver/smm_forwarding.h).
#pragma once

#include "platform/uefi_types.h"

// CD3D0A05-9E24-437C-A891-1EE053DB7638
extern const EFI_GUID EDKII_VARIABLE_LOCK_PROTOCOL_GUID;

struct EDKII_VARIABLE_LOCK_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EDKII_VARIABLE_LOCK_PROTOCOL_REQUEST_TO_LOCK)(const EDKII_VARIABLE_LOCK_PROTOCOL *This,
                                                                      CHAR16 *VariableName, EFI_GUID *VendorGuid);

struct EDKII_VARIABLE_LOCK_PROTOCOL {
  EDKII_VARIABLE_LOCK_PROTOCOL_REQUEST_TO_LOCK RequestToLock;
};

// The driver's interface: RequestToLock is its member.
extern EDKII_VARIABLE_LOCK_PROTOCOL gVariableLock;
