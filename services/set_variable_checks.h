// The checks a SetVariable request passes before any store is touched: arguments, the attribute
// and name rules of the UEFI variables, the runtime restrictions and the lock list; and the check
// of a new defaults image before it may replace the stored one.
#pragma once

#include "platform/uefi_types.h"
#include "services/attribute_rules.h"
#include "services/variable_lock.h"

// EFI_SUCCESS or EFI_INVALID_PARAMETER.
EFI_STATUS CheckSetVariableParameters(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINT64 DataSize,
                                      const VOID *Data);

// Name is "StdDefaults" or "MfgDefaults"; Data holds DataSize bytes of the new defaults image.
// EFI_SUCCESS when the new image holds the same variables with the same attributes and sizes as
// the current one (PlatformLang alone may change its size) and leaves locked variables unchanged;
// EFI_NOT_FOUND without a current image; EFI_OUT_OF_RESOURCES without scratch space;
// EFI_ACCESS_DENIED otherwise.
EFI_STATUS ValidateDefaultsUpdate(const CHAR16 *Name, UINT64 DataSize, const VOID *Data);
