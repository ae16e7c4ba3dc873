// The PI SMM communication protocol: the road from boot-time and runtime code to a handler in
// System Management Mode. The caller puts an EFI_SMM_COMMUNICATE_HEADER at the start of a buffer
// (the handler's GUID, then the length of the message that follows) and hands the buffer's
// physical address to Communicate; the handler answers in the same buffer.
#pragma once

#include "platform/uefi_types.h"

// C68ED8E2-9DC6-4CBD-9D94-DB65ACC5C332
#define EFI_SMM_COMMUNICATION_PROTOCOL_GUID_INIT \
  {0xC68ED8E2, 0x9DC6, 0x4CBD, {0x9D, 0x94, 0xDB, 0x65, 0xAC, 0xC5, 0xC3, 0x32}}

struct EFI_SMM_COMMUNICATION_PROTOCOL;

// CommBuffer: physical address of the buffer, which begins with an EFI_SMM_COMMUNICATE_HEADER.
// CommSize: in, the size of header and message; out, the size of the answer. May be absent, in
// which case the header's MessageLength alone tells the size.
typedef EFI_STATUS(EFIAPI *EFI_SMM_COMMUNICATE2)(const EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer,
                                                 UINTN *CommSize);

struct EFI_SMM_COMMUNICATION_PROTOCOL {
  EFI_SMM_COMMUNICATE2 Communicate;
};

// The communicate header, as it lies at the start of the buffer.
struct EFI_SMM_COMMUNICATE_HEADER {
  EFI_GUID HeaderGuid;
  UINTN MessageLength;  // bytes of the message after the header
  UINT8 Data[1];
};

// The header ends where Data begins.
#define SMM_COMMUNICATE_HEADER_SIZE 24u
static_assert(offsetof(EFI_SMM_COMMUNICATE_HEADER, Data) == SMM_COMMUNICATE_HEADER_SIZE || sizeof(UINTN) != 8);
