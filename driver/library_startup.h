// Start-up and release of the libraries the driver carries: the service tables, the SPI flash
// library, the certificate reader's working pool, the platform timer hand-over and the GPNV area.
#pragma once

#include "platform/uefi_tables.h"

EFI_STATUS LibraryStartUp(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Undoes what LibraryStartUp created; run when the driver entry fails.
void LibraryRelease();

void ResetLibraryState();
