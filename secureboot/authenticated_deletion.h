// The unsigned deletion of a time-based authenticated variable, which the mode machine uses to
// remove PK on the way into Audit mode.
#pragma once

#include "platform/uefi_types.h"

// The time stamped into the deletion when the platform clock gives none.
#define AUTHENTICATED_DELETION_DEFAULT_YEAR 2023
#define AUTHENTICATED_DELETION_DEFAULT_MONTH 6
#define AUTHENTICATED_DELETION_DEFAULT_DAY 6
#define AUTHENTICATED_DELETION_DEFAULT_HOUR 12
#define AUTHENTICATED_DELETION_DEFAULT_MINUTE 7
#define AUTHENTICATED_DELETION_DEFAULT_SECOND 33

// Deletes the time-based authenticated variable Name under EFI_GLOBAL_VARIABLE with an unsigned,
// time-stamped request, as a nested request through the variable services. It passes only as an
// authorised deletion, while IsKeyOverrideActive holds. EFI_SUCCESS also when Name does not
// exist; EFI_INVALID_PARAMETER for a null Name; otherwise the deletion's or the probe's status.
EFI_STATUS DeleteAuthenticatedVariable(const CHAR16 *Name);
