// The image entry point of the driver and the driver entry proper.
#pragma once

#include "platform/uefi_tables.h"

// 120D28AA-6630-46F0-8157-C0ADC2383BF5: installed when the operating system takes over; treated
// like ExitBootServices.
extern const EFI_GUID OS_HANDOFF_PROTOCOL_GUID;

#define SETUP_VARIABLE_SIZE 151u

EFI_STATUS EFIAPI NvramImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
