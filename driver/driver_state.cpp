#include "driver/driver_state.h"

#include "driver/variable_lock_protocol.h"
#include "persistence/store_interface.h"
#include "platform/platform_services.h"
#include "secureboot/signature_service.h"

namespace {

// ConvertPointer through the runtime services the driver holds; a failed conversion leaves the
// pointer as it was.
template <typename T>
void Convert(T **Pointer) {
  if (gRT == nullptr || gRT->ConvertPointer == nullptr || *Pointer == nullptr) return;
  VOID *Address = const_cast<VOID *>(static_cast<const VOID *>(*Pointer));
  if (!EFI_ERROR(gRT->ConvertPointer(0, &Address))) *Pointer = static_cast<T *>(Address);
}

// The same through the library's copy of the runtime services table pointer.
template <typename T>
void ConvertThrough(EFI_RUNTIME_SERVICES *Rt, T **Pointer) {
  VOID *Address = *Pointer;
  if (!EFI_ERROR(Rt->ConvertPointer(0, &Address))) *Pointer = static_cast<T *>(Address);
}

void ConvertStoreTable(VAR_STORE_TABLE *Table) {
  for (UINT32 I = 0; I < Table->Count; ++I) {
    VAR_STORE_INFO *Store = &Table->Stores[I];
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
  Convert(&Table->NvStore);
  Convert(&Table->VolatileStore);
  Convert(&Table->ScratchBlock);
  Table->EnumStore = 0;
}

}  // namespace

void ResetDriverState() {
  gDriverState = DRIVER_STATE{};
  gImageHandle = nullptr;
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
  // The constant tables the driver hands out, which a test may have changed or converted.
  ResetFlashStoreInterface();
  gVariableLock = {RequestToLock};
}

void ConvertDriverState() {
  DRIVER_STATE &S = gDriverState;
  Convert(&S.Guard.CriticalSection);
  Convert(&S.Forwarding.CommBuffer);
  Convert(&S.Forwarding.SmmCommunication);
  ConvertStoreTable(&S.StoreTable);
  if (S.LockList.List != nullptr) {
    Convert(&S.LockList.List->Pointer);
    Convert(&S.LockList.List);
  }
  ConvertSignatureService();
}

void ConvertLibraryState() {
  EFI_RUNTIME_SERVICES *Rt = gDriverState.Library.RuntimeServices;
  if (Rt == nullptr || Rt->ConvertPointer == nullptr) return;
  ConvertThrough(Rt, &gST);
  ConvertThrough(Rt, &gRT);
  if (gDriverState.StatusCode.Protocol != nullptr) ConvertThrough(Rt, &gDriverState.StatusCode.Protocol);
  // A later signal follows the copy again, so it moves with the table; it is converted last, as
  // this step still calls through it.
  ConvertThrough(Rt, &gDriverState.Library.RuntimeServices);
}
