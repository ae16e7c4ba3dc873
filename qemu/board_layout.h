// The QEMU board's flash: one window of NOR flash with the two NVRAM areas of the default layout
// of the nvram tool (main area at offset 0, backup area right behind it), so that the tool reads
// the backing file of the window as it is.
#pragma once

#define QEMU_FLASH_SIZE 0x40000u
#define QEMU_MAIN_AREA_OFFSET 0x0u
#define QEMU_BACKUP_AREA_OFFSET 0x20000u
#define QEMU_AREA_SIZE 0x20000u
#define QEMU_FLASH_BLOCK_SIZE 0x1000u

// The window is BAR 2 of QEMU's ivshmem-plain PCI device, backed by a host file.
#define IVSHMEM_VENDOR_ID 0x1AF4u
#define IVSHMEM_DEVICE_ID 0x1110u
#define IVSHMEM_SHARED_MEMORY_BAR 2u
