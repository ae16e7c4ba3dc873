/*
 * Holds the firmware's handle and tables, null until assigned, and compares GUIDs.
 */
#include "platform/platform_services.h"

#include <string.h>

EFI_HANDLE gImageHandle;
EFI_SYSTEM_TABLE *gST;
EFI_BOOT_SERVICES *gBS;
EFI_RUNTIME_SERVICES *gRT;

bool GuidEqual(const EFI_GUID *A, const EFI_GUID *B) { return memcmp(A, B, sizeof(EFI_GUID)) == 0; }
