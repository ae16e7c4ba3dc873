// The UEFI and PI interfaces the QEMU board layer uses beyond those of the driver core, written
// member by member from the public UEFI and PI standards. Members the board never calls are kept
// as untyped slots so that the offsets of the ones it calls stay right.
#pragma once

#include "platform/uefi_tables.h"

// ---- EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL (the system table's ConOut) -------------------------------
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_TEXT_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String);
// Only the leading members are declared, so sizeof is not the size of the real protocol. Use the
// struct through the pointer the firmware supplies; do not allocate or copy one.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  VOID *Reset;
  EFI_TEXT_STRING OutputString;
};

// ---- EFI_LOADED_IMAGE_PROTOCOL ---------------------------------------------------------------
#define EFI_LOADED_IMAGE_PROTOCOL_GUID_INIT \
  {0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}}
struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  VOID *FilePath;
  VOID *Reserved;
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  VOID *Unload;
};
// Natural alignment pads four bytes after Revision and after LoadOptionsSize, so the members start
// at 0, 8, 16, 24, 32, 40, 48 and 56, and ImageBase lands on 64. Dropping or retyping a member
// above it would move it, and the build stops here.
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 64);

// ---- EFI_PCI_IO_PROTOCOL ---------------------------------------------------------------------
#define EFI_PCI_IO_PROTOCOL_GUID_INIT \
  {0x4CF5B200, 0x68B8, 0x4CA5, {0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A}}
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 { EfiPciIoWidthUint8, EfiPciIoWidthUint16, EfiPciIoWidthUint32 };
enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : UINT32 {
  EfiPciIoAttributeOperationGet,
  EfiPciIoAttributeOperationSet,
  EfiPciIoAttributeOperationEnable,
  EfiPciIoAttributeOperationDisable,
  EfiPciIoAttributeOperationSupported,
};
// Memory decoding: the device answers at its memory BARs only while this is enabled.
#define EFI_PCI_IO_ATTRIBUTE_MEMORY 0x0200ull

struct EFI_PCI_IO_PROTOCOL;
// Offset is in bytes, but Count is in units of Width: EfiPciIoWidthUint16 with Count 2 moves four
// bytes, so Buffer must hold Count times the width.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT32 Offset, UINTN Count, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_ATTRIBUTES)(EFI_PCI_IO_PROTOCOL *This,
                                                           EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                                           UINT64 Attributes, UINT64 *Result);
// The Resources list is allocated by the callee, and the caller frees it with FreePool.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES)(EFI_PCI_IO_PROTOCOL *This, UINT8 BarIndex,
                                                                   UINT64 *Supports, VOID **Resources);
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};
struct EFI_PCI_IO_PROTOCOL {
  VOID *PollMem;
  VOID *PollIo;
  VOID *Mem[2];
  VOID *Io[2];
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  VOID *CopyMem;
  VOID *Map;
  VOID *Unmap;
  VOID *AllocateBuffer;
  VOID *FreeBuffer;
  VOID *Flush;
  VOID *GetLocation;
  EFI_PCI_IO_PROTOCOL_ATTRIBUTES Attributes;
  EFI_PCI_IO_PROTOCOL_GET_BAR_ATTRIBUTES GetBarAttributes;
  VOID *SetBarAttributes;
  UINT64 RomSize;
  VOID *RomImage;
};
// PollMem and PollIo fill slots 0 and 1, Mem 2 and 3, Io 4 and 5, Pci 6 and 7, and the single
// pointers from CopyMem to GetLocation 8 to 14, which puts Attributes at slot 15, byte 120.
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Attributes) == 15 * 8);

// ACPI QWORD address space descriptor, the form GetBarAttributes describes a BAR in.
#define ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR 0x8Au
// The descriptor is byte-packed: six bytes of tag, length, type and flags, then eight-byte fields
// for granularity (6), minimum (14), maximum (22), translation (30) and length (38). The 64-bit
// values are unaligned, so a struct with natural alignment would not match them.
#define ACPI_QWORD_OFFSET_RANGE_MIN 14u
#define ACPI_QWORD_OFFSET_LENGTH 38u

// ---- PI DXE services table (global coherency domain) -----------------------------------------
#define DXE_SERVICES_TABLE_GUID_INIT \
  {0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}}
enum EFI_GCD_MEMORY_TYPE : UINT32 {
  EfiGcdMemoryTypeNonExistent,
  EfiGcdMemoryTypeReserved,
  EfiGcdMemoryTypeSystemMemory,
  EfiGcdMemoryTypeMemoryMappedIo,
};
// GcdMemoryType takes four bytes, so four bytes of padding follow it before ImageHandle at 40.
struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  UINT64 Capabilities;
  UINT64 Attributes;
  EFI_GCD_MEMORY_TYPE GcdMemoryType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_SPACE_DESCRIPTOR)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                            EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor);
typedef EFI_STATUS(EFIAPI *EFI_SET_MEMORY_SPACE_ATTRIBUTES)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                            UINT64 Attributes);
// An attribute can be set on a range only if the range's capabilities include it, so a missing
// EFI_MEMORY_RUNTIME capability has to be added with this call before SetMemorySpaceAttributes.
typedef EFI_STATUS(EFIAPI *EFI_SET_MEMORY_SPACE_CAPABILITIES)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                              UINT64 Capabilities);
struct EFI_DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID *AddMemorySpace;
  VOID *AllocateMemorySpace;
  VOID *FreeMemorySpace;
  VOID *RemoveMemorySpace;
  EFI_GET_MEMORY_SPACE_DESCRIPTOR GetMemorySpaceDescriptor;
  EFI_SET_MEMORY_SPACE_ATTRIBUTES SetMemorySpaceAttributes;
  VOID *GetMemorySpaceMap;
  VOID *AddIoSpace;
  VOID *AllocateIoSpace;
  VOID *FreeIoSpace;
  VOID *RemoveIoSpace;
  VOID *GetIoSpaceDescriptor;
  VOID *GetIoSpaceMap;
  VOID *Dispatch;
  VOID *Schedule;
  VOID *Trust;
  VOID *ProcessFirmwareVolume;
  EFI_SET_MEMORY_SPACE_CAPABILITIES SetMemorySpaceCapabilities;
};
// The 24-byte table header is followed by seventeen pointers, AddMemorySpace to
// ProcessFirmwareVolume, so this member sits at 24 + 136 = 160.
static_assert(offsetof(EFI_DXE_SERVICES, SetMemorySpaceCapabilities) == 24 + 17 * 8);

// ---- EFI_MEMORY_ATTRIBUTES_TABLE -------------------------------------------------------------
#define EFI_MEMORY_ATTRIBUTES_TABLE_GUID_INIT \
  {0xDCFA911D, 0x26EB, 0x469F, {0xA2, 0x20, 0x38, 0xB7, 0xDC, 0x46, 0x12, 0x20}}
#define EFI_MEMORY_XP 0x0000000000004000ull
#define EFI_MEMORY_RO 0x0000000000020000ull
// Version, NumberOfEntries, DescriptorSize, Reserved; the descriptors follow.
#define MEMORY_ATTRIBUTES_TABLE_HEADER_SIZE 16u

// ---- Boot services the board calls that the core's table keeps untyped ------------------------
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_CONFIGURATION_TABLE)(EFI_GUID *Guid, VOID *Table);
// Interface must be the same pointer that was installed, since the handle database matches on both
// the GUID and the pointer.
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface);
