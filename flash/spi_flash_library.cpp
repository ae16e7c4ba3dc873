#include "flash/spi_flash_library.h"

#include "flash/flash_identify.h"
#include "flash/flash_part_ops.h"
#include "flash/spi_controller_access.h"
#include "platform/platform_services.h"

namespace {

// Converts a pointer field in place (the firmware writes the new value into it; a failed
// conversion leaves it as it was).
template <typename T>
void Convert(T *Pointer) {
  static_assert(sizeof(T) == sizeof(VOID *));
  if (*Pointer == T{} || gRT == nullptr || gRT->ConvertPointer == nullptr) return;
  gRT->ConvertPointer(0, static_cast<VOID **>(static_cast<VOID *>(Pointer)));
}

}  // namespace

VOID SpiFlashLibraryStartUp() {
  SnapshotSpiController();
  if (gBS != nullptr && gBS->CreateEvent != nullptr) {
    gBS->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_CALLBACK, SpiFlashConvertPointers, nullptr,
                     &gSpiFlash.ConversionEvent);
  }
  IdentifyFlashPart(gSpiFlash.FlashBase);
}

VOID SpiFlashLibraryRelease() {
  if (gSpiFlash.ConversionEvent != nullptr && gBS != nullptr && gBS->CloseEvent != nullptr) {
    gBS->CloseEvent(gSpiFlash.ConversionEvent);
  }
  gSpiFlash.ConversionEvent = nullptr;
}

VOID EFIAPI SpiFlashConvertPointers(EFI_EVENT, VOID *) {
  if (gSpiFlash.Converted || gSpiFlash.Ops == nullptr) return;
  gSpiFlash.Converted = true;
  FLASH_PART_OPS &Ops = *gSpiFlash.Ops;
  Ops.PartConvertPointers(gRT);
  Convert(&Ops.PartRead);
  Convert(&Ops.PartEraseBlock4K);
  Convert(&Ops.PartErase);
  Convert(&Ops.PartProgram);
  Convert(&Ops.PartClearProtection);
  Convert(&Ops.NoOperation);
  Convert(&Ops.PartBeginUpdate);
  Convert(&Ops.PartEndUpdate);
  Convert(&Ops.PartGetBlockMap);
  Convert(&Ops.PartConvertPointers);
  Convert(&Ops.PartName);
  Convert(&gSpiFlash.Ops);
  // The flash base is converted once: converting it a second time would move it twice.
  Convert(&gSpiFlash.FlashBase);
  for (UINT32 I = 0; gSpiFlash.PreUpdate[I] != nullptr; ++I) Convert(&gSpiFlash.PreUpdate[I]);
  for (UINT32 I = 0; gSpiFlash.PostUpdate[I] != nullptr; ++I) Convert(&gSpiFlash.PostUpdate[I]);
}
