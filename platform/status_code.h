// Status-code reporting of the whole driver, through the status code runtime protocol.
#pragma once

#include "platform/status_code_protocol.h"
#include "platform/uefi_types.h"

#define STATUS_CODE_FLASH_UPDATE_FAILED 0x00051008u
#define STATUS_CODE_DRIVER_START 0x03108000u
#define STATUS_CODE_AREA_REWRITE 0x03108001u
#define STATUS_CODE_DEFAULTS_REBUILD 0x03108002u
// Error code (EFI_ERROR_CODE | EFI_ERROR_MAJOR) of a set-up whose NVRAM areas do not start and
// end on 4 KiB erase pages.
#define STATUS_CODE_AREAS_OFF_ERASE_PAGES 0x03108003u

struct STATUS_CODE_STATE {
  // The located protocol; none until the first report finds it. Converted at the virtual address
  // change.
  EFI_STATUS_CODE_PROTOCOL *Protocol;
  // Set by the library's exit-boot-services step: from then on no protocol is looked for.
  UINT8 LibraryBootServicesEnded;
};

// Status-code reporting in the driver state.
extern STATUS_CODE_STATE &gStatusCode;

EFI_STATUS ReportStatusCode(UINT32 Type, UINT32 Value);
// Finds the status code runtime protocol unless it is known already.
EFI_STATUS LocateStatusCodeProtocol();
// The error code of a failed flash update.
void ReportFlashFailure();
// The progress code that opens a full area rewrite; only while boot services are available.
void ReportRewriteProgress();
