// Start-up, release and the virtual address change of the SPI flash library.
#pragma once

#include "flash/spi_flash_state.h"

// Library start-up: snapshots the controller's address-mapping registers, creates the event
// that converts the library's pointers at the virtual address change and identifies the part.
VOID SpiFlashLibraryStartUp();
// Closes the conversion event (the release step of a failed driver entry).
VOID SpiFlashLibraryRelease();
// The conversion, once per boot and only when a part was identified: the controller pointers,
// the operation table's entries and name, the table pointer, the flash base, the update lists.
VOID EFIAPI SpiFlashConvertPointers(EFI_EVENT Event, VOID *Context);
