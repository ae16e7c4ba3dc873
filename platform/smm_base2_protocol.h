// The PI SMM base protocol (EFI_SMM_BASE2_PROTOCOL): tells a driver whether it runs in SMM.
#pragma once

#include "platform/uefi_types.h"

#define EFI_SMM_BASE2_PROTOCOL_GUID_INIT \
  {0xf4ccbfb7, 0xf6e0, 0x47fd, {0x9d, 0xd4, 0x10, 0xa8, 0xf1, 0x50, 0xc1, 0x91}}

struct EFI_SMM_BASE2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SMM_INSIDE_OUT2)(const EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram);

struct EFI_SMM_BASE2_PROTOCOL {
  EFI_SMM_INSIDE_OUT2 InSmm;
  VOID *GetSmstLocation;
};
