#include "driver/library_startup.h"

#include "board/gpnv_area.h"
#include "driver/critical_section.h"
#include "flash/spi_flash_library.h"
#include "platform/driver_flags.h"
#include "platform/platform_services.h"
#include "platform/smm_base2_protocol.h"
#include "secureboot/key_verification.h"
#include "secureboot/x509_pool.h"

namespace {

const EFI_GUID kVirtualAddressChangeGroup = {0x13FA7698, 0xC831, 0x49C7, {0x87, 0xEA, 0x8F, 0x43, 0xFC, 0xC2, 0x51, 0x96}};

void ConvertBase(VOID **Base) {
  if (gRT != nullptr && gRT->ConvertPointer != nullptr && *Base != nullptr) gRT->ConvertPointer(0, Base);
}

VOID EFIAPI ConvertFchBase(EFI_EVENT, VOID *) { ConvertBase(&gGuard.FchMmioBase); }
VOID EFIAPI ReleaseTimer(EFI_EVENT, VOID *) { gFlags.HpetReleased = 1; }
VOID EFIAPI ConvertTimerBase(EFI_EVENT, VOID *) { ConvertBase(&gGuard.HpetMmioBase); }
VOID EFIAPI ConvertSecureBootMemory(EFI_EVENT, VOID *) {
  ConvertX509Pool(ConvertBase);
  ConvertAuthWriteBuffer(ConvertBase);
}

bool RunsInSmm() {
  EFI_GUID Guid = EFI_SMM_BASE2_PROTOCOL_GUID_INIT;
  VOID *Interface = nullptr;
  if (gBS->LocateProtocol == nullptr || EFI_ERROR(gBS->LocateProtocol(&Guid, nullptr, &Interface)) ||
      Interface == nullptr) {
    return false;
  }
  auto *SmmBase = static_cast<EFI_SMM_BASE2_PROTOCOL *>(Interface);
  BOOLEAN InSmram = 0;
  return SmmBase->InSmm != nullptr && !EFI_ERROR(SmmBase->InSmm(SmmBase, &InSmram)) && InSmram != 0;
}

void Close(EFI_EVENT *Event) {
  if (*Event != nullptr && gBS != nullptr && gBS->CloseEvent != nullptr) gBS->CloseEvent(*Event);
  *Event = nullptr;
}

}  // namespace

EFI_STATUS LibraryStartUp(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // 1. The service tables.
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  // 2. Diagnostics output: nothing to set up here.
  // 3. SPI flash library: the FCH register block the guard uses is converted by an event of the
  //    virtual-address-change group; the flash library snapshots the controller, creates its own
  //    conversion event and identifies the flash part.
  InitMmioBases();
  if (gBS->CreateEventEx != nullptr) {
    gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ConvertFchBase, nullptr, &kVirtualAddressChangeGroup,
                       &gLibrary.FchConversionEvent);
  }
  SpiFlashLibraryStartUp();
  // 4. The certificate reader's working pool (without it key data holding X.509 certificates is
  //    refused) and the buffer in which appends to key data are freed of stored signatures.
  bool Pool = !EFI_ERROR(CreateX509Pool());
  bool Buffer = !EFI_ERROR(CreateAuthWriteBuffer());
  if ((Pool || Buffer) && gBS->CreateEventEx != nullptr) {
    gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ConvertSecureBootMemory, nullptr, &kVirtualAddressChangeGroup,
                       &gLibrary.PoolConversionEvent);
  }
  // 5. Platform timer hand-over: outside SMM the timer is released at ExitBootServices.
  if (!RunsInSmm() && gBS->CreateEvent != nullptr) {
    gBS->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, ReleaseTimer, nullptr, &gLibrary.TimerReleaseEvent);
    gBS->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_CALLBACK, ConvertTimerBase, nullptr,
                     &gLibrary.TimerConversionEvent);
  }
  // 6. The GPNV area: its record, the free position and the conversion of its search base.
  GpnvStartUp();
  return EFI_SUCCESS;
}

void LibraryRelease() {
  Close(&gLibrary.TimerReleaseEvent);
  Close(&gLibrary.TimerConversionEvent);
  Close(&gLibrary.FchConversionEvent);
  Close(&gLibrary.PoolConversionEvent);
  SpiFlashLibraryRelease();
  GpnvRelease();
}
