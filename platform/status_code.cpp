/*
 * Sends status codes through a protocol that is looked up on first use and then kept in the driver
 * state. Both wrappers end in ReportStatusCode, which asks LocateStatusCodeProtocol before each
 * report, so after a failed lookup the next report tries again. The wrappers drop the returned
 * status: a report that cannot be delivered does not stop the caller.
 */
#include "platform/status_code.h"

#include "platform/driver_flags.h"
#include "platform/platform_services.h"

EFI_STATUS LocateStatusCodeProtocol() {
  if (gStatusCode.Protocol != nullptr) return EFI_SUCCESS;
  // Only the library's exit-boot-services step ends the lookup: after the OS hand-off protocol
  // the boot services are still there.
  if (gStatusCode.LibraryBootServicesEnded || gBS == nullptr || gBS->LocateProtocol == nullptr) return EFI_UNSUPPORTED;
  EFI_GUID Guid = EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID_INIT;
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&Guid, nullptr, &Interface);
  if (EFI_ERROR(Status)) return Status;
  // Success with a null interface counts as not found, so a null pointer is never cached as a
  // located protocol.
  if (Interface == nullptr) return EFI_NOT_FOUND;
  gStatusCode.Protocol = static_cast<EFI_STATUS_CODE_PROTOCOL *>(Interface);
  return EFI_SUCCESS;
}

EFI_STATUS ReportStatusCode(UINT32 Type, UINT32 Value) {
  EFI_STATUS Status = LocateStatusCodeProtocol();
  if (EFI_ERROR(Status)) return Status;
  return gStatusCode.Protocol->ReportStatusCode(Type, Value, 0, nullptr, nullptr);
}

void ReportFlashFailure() { ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_MAJOR, STATUS_CODE_FLASH_UPDATE_FAILED); }

void ReportRewriteProgress() {
  if (!gFlags.BootServicesEnded) ReportStatusCode(EFI_PROGRESS_CODE, STATUS_CODE_AREA_REWRITE);
}
