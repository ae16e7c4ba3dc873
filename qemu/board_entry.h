// The image entry point of the driver built for the QEMU board (q35 with OVMF as the platform).
// It does what the real board's earlier boot phase and flash driver do for the driver, then runs
// the driver's own image entry:
//   - finds the flash window (BAR 2 of the ivshmem-plain PCI device, backed by a host file),
//     declares it runtime MMIO so that the operating system maps it for runtime calls, and
//     installs the flash access protocol over it (qemu/flash_window.h);
//   - hands over the set-up HOB describing the two NVRAM areas in it (qemu/setup_hob.h);
//   - says which of the board's devices are absent: there is no FCH, so neither the FCH SMI
//     control bytes nor the SPI100 controller (platform/board_hardware.h);
//   - adds the driver image to the memory attributes table at ExitBootServices
//     (qemu/memory_attributes.h).
// When the driver entry fails, everything the board layer installed is taken back.
#pragma once

#include "platform/uefi_tables.h"

extern "C" EFI_STATUS EFIAPI QemuBoardEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
