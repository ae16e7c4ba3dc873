// The move into runtime: what the driver does when boot services end and when the operating
// system switches to virtual addresses, and the library steps that wrap the two handlers.
#pragma once

#include "platform/uefi_tables.h"

VOID EFIAPI OnExitBootServices(EFI_EVENT Event, VOID *Context);
VOID EFIAPI OnVirtualAddressChange(EFI_EVENT Event, VOID *Context);

// The library steps, run by the driver entry's two events with the driver's handler as context.
VOID EFIAPI LibraryExitBootServicesStep(EFI_EVENT Event, VOID *Context);
VOID EFIAPI LibraryVirtualAddressChangeStep(EFI_EVENT Event, VOID *Context);
