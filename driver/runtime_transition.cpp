/*
 * Moves the driver into runtime in two steps. Each library step runs the driver handler given as
 * its Context first, then drops or converts the service pointers that handler may still use.
 */
#include "driver/runtime_transition.h"

#include "driver/driver_state.h"
#include "driver/library_startup.h"
#include "driver/smm_forwarding.h"
#include "platform/driver_flags.h"
#include "platform/platform_services.h"
#include "platform/status_code.h"
#include "store/name_cache.h"

VOID EFIAPI OnExitBootServices(EFI_EVENT, VOID *) {
  DisableNameCache();
  gFlags.BootServicesEnded = 1;
  if (gForwarding.CommBuffer != nullptr) SendExitBootServicesNotice();
}

VOID EFIAPI OnVirtualAddressChange(EFI_EVENT, VOID *) { ConvertDriverState(); }

VOID EFIAPI LibraryExitBootServicesStep(EFI_EVENT Event, VOID *Context) {
  gStatusCode.LibraryBootServicesEnded = 1;
  if (Context != nullptr) reinterpret_cast<EFI_EVENT_NOTIFY>(Context)(Event, nullptr);
  gBS = nullptr;
  gLibrary.RuntimeServices = gRT;
}

VOID EFIAPI LibraryVirtualAddressChangeStep(EFI_EVENT Event, VOID *Context) {
  if (Context != nullptr) reinterpret_cast<EFI_EVENT_NOTIFY>(Context)(Event, nullptr);
  // Comes second because the handler converts through gRT, and this call replaces gRT with its
  // virtual address.
  ConvertLibraryState();
}
