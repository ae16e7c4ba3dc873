// The service tables the driver was handed by the firmware. The image entry records them; every
// call the driver makes into the platform goes through them.
#pragma once

#include "platform/uefi_tables.h"

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
extern EFI_RUNTIME_SERVICES *gRT;

// Compares two GUIDs byte by byte.
bool GuidEqual(const EFI_GUID *A, const EFI_GUID *B);
