#include "driver/runtime_transition.h"

#include "driver/critical_section.h"
#include "driver/smm_forwarding.h"
#include "persistence/store_interface.h"
#include "platform/driver_flags.h"
#include "platform/platform_services.h"
#include "platform/status_code.h"
#include "secureboot/signature_service.h"
#include "services/variable_lock.h"
#include "store/name_cache.h"
#include "store/store_info.h"

EFI_RUNTIME_SERVICES *gLibraryRuntimeServices;

namespace {

// ConvertPointer through the runtime services the driver holds; a failed conversion leaves the
// pointer as it was.
template <typename T>
void Convert(T **Pointer) {
  if (gRT == nullptr || gRT->ConvertPointer == nullptr || *Pointer == nullptr) return;
  VOID *Address = const_cast<VOID *>(static_cast<const VOID *>(*Pointer));
  if (!EFI_ERROR(gRT->ConvertPointer(0, &Address))) *Pointer = static_cast<T *>(Address);
}

}  // namespace

void ResetRuntimeTransitionState() { gLibraryRuntimeServices = nullptr; }

VOID EFIAPI OnExitBootServices(EFI_EVENT, VOID *) {
  DisableNameCache();
  BootServicesEnded = 1;
  if (gCommBuffer != nullptr) SendExitBootServicesNotice();
}

VOID EFIAPI OnVirtualAddressChange(EFI_EVENT, VOID *) {
  Convert(&gCriticalSection);
  Convert(&gCommBuffer);
  if (gSmmCommunication != nullptr) Convert(&gSmmCommunication);
  for (UINT32 I = 0; I < gStoreTable.Count; ++I) {
    VAR_STORE_INFO *Store = &gStoreTable.Stores[I];
    Convert(&Store->FirstRecord);
    Convert(&Store->FreePointer);
    Convert(&Store->GuidSlot0);
    Convert(&Store->Image);
    Store->EnumPosition = nullptr;
    if (Store->Interface != nullptr) {
      Store->Interface->ConvertPointers(Store->Interface, Store->Image);
      Convert(&Store->Interface);
    }
  }
  Convert(&gStoreTable.NvStore);
  Convert(&gStoreTable.VolatileStore);
  if (gStoreTable.ScratchBlock != nullptr) Convert(&gStoreTable.ScratchBlock);
  gStoreTable.EnumStore = 0;
  if (gVariableLockList != nullptr) {
    Convert(&gVariableLockList->Pointer);
    Convert(&gVariableLockList);
  }
  ConvertSignatureService();
}

VOID EFIAPI LibraryExitBootServicesStep(EFI_EVENT Event, VOID *Context) {
  LibraryBootServicesEnded = 1;
  if (Context != nullptr) reinterpret_cast<EFI_EVENT_NOTIFY>(Context)(Event, nullptr);
  gBS = nullptr;
  gLibraryRuntimeServices = gRT;
}

VOID EFIAPI LibraryVirtualAddressChangeStep(EFI_EVENT Event, VOID *Context) {
  if (Context != nullptr) reinterpret_cast<EFI_EVENT_NOTIFY>(Context)(Event, nullptr);
  EFI_RUNTIME_SERVICES *Rt = gLibraryRuntimeServices;
  if (Rt == nullptr || Rt->ConvertPointer == nullptr) return;
  VOID *Address = gST;
  if (!EFI_ERROR(Rt->ConvertPointer(0, &Address))) gST = static_cast<EFI_SYSTEM_TABLE *>(Address);
  Address = gRT;
  if (!EFI_ERROR(Rt->ConvertPointer(0, &Address))) gRT = static_cast<EFI_RUNTIME_SERVICES *>(Address);
  if (gStatusCodeProtocol != nullptr) {
    Address = gStatusCodeProtocol;
    if (!EFI_ERROR(Rt->ConvertPointer(0, &Address))) gStatusCodeProtocol = static_cast<EFI_STATUS_CODE_PROTOCOL *>(Address);
  }
  // A later signal follows the copy again, so it moves with the table; it is converted last, as
  // this step still calls through it.
  Address = Rt;
  if (!EFI_ERROR(Rt->ConvertPointer(0, &Address))) {
    gLibraryRuntimeServices = static_cast<EFI_RUNTIME_SERVICES *>(Address);
  }
}
