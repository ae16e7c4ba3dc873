// The PI status code runtime protocol, through which the driver reports progress and errors.
#pragma once

#include "platform/uefi_types.h"

typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;

// Optional extra data of a report. HeaderSize is the size of this header and Size that of the data
// behind it; this driver's reports pass none.
struct EFI_STATUS_CODE_DATA {
  UINT16 HeaderSize;
  UINT16 Size;
  EFI_GUID Type;
};

#define EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID_INIT \
  {0xd2b2b828, 0x0826, 0x48a7, {0xb3, 0xdf, 0x98, 0x3c, 0x00, 0x60, 0x24, 0xf0}}

#define EFI_PROGRESS_CODE 0x00000001u
#define EFI_ERROR_CODE 0x00000002u
// Severity sits in the top bits and the kind of code in the low ones, so EFI_ERROR_CODE |
// EFI_ERROR_MAJOR is 0x80000002.
#define EFI_ERROR_MAJOR 0x80000000u

typedef EFI_STATUS(EFIAPI *EFI_REPORT_STATUS_CODE)(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                                   UINT32 Instance, EFI_GUID *CallerId,
                                                   EFI_STATUS_CODE_DATA *Data);

struct EFI_STATUS_CODE_PROTOCOL {
  EFI_REPORT_STATUS_CODE ReportStatusCode;
};
