// Start-up and release of the libraries the driver carries: the service tables, the SPI flash
// library, the certificate reader's working pool, the platform timer hand-over and the GPNV area.
#pragma once

#include "platform/uefi_tables.h"

EFI_STATUS LibraryStartUp(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Undoes what LibraryStartUp created; run when the driver entry fails.
void LibraryRelease();

struct LIBRARY_STATE {
  // Events of the start-up, closed again by the release step.
  EFI_EVENT FchConversionEvent;
  EFI_EVENT TimerReleaseEvent;
  EFI_EVENT TimerConversionEvent;
  EFI_EVENT PoolConversionEvent;
  // The library's copy of the runtime services table pointer, taken at ExitBootServices for its
  // own conversions and converted with the table at the virtual address change; none before.
  EFI_RUNTIME_SERVICES *RuntimeServices;
};

// The library's part of the driver state.
extern LIBRARY_STATE &gLibrary;
