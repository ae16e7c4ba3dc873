/*
 * Prepares a QEMU machine for the variable driver and then runs the driver's entry. StartBoard
 * finds the flash window on a PCI device, makes it runtime MMIO, publishes access to it and
 * registers two events; QemuBoardEntry then lends the driver a HOB list with the set-up data for
 * the length of its entry call. The state in gBoard outlives the entry: one event later adds the
 * image to the memory attributes table, the other converts the window's address. If a step of the
 * entry fails, TakeBack releases what gBoard records.
 */
#include "qemu/board_entry.h"

#include <string.h>

#include "driver/driver_entry.h"
#include "platform/board_hardware.h"
#include "platform/platform_services.h"
#include "persistence/store_setup.h"
#include "qemu/board_console.h"
#include "qemu/board_interfaces.h"
#include "qemu/board_layout.h"
#include "qemu/flash_window.h"
#include "qemu/memory_attributes.h"
#include "qemu/setup_hob.h"
#include "store/le_bytes.h"

namespace {

// What the board layer keeps from its entry for its two events.
struct BOARD_STATE {
  // Kept as its own copy because the conversion handler needs the runtime table while
  // SetVirtualAddressMap is still running.
  EFI_RUNTIME_SERVICES *Runtime;  // physical, for the conversions during SetVirtualAddressMap
  EFI_EVENT AddressChangeEvent;
  EFI_EVENT ExitBootServicesEvent;
  // Null until the flash access protocol is installed, which is how TakeBack knows whether to
  // uninstall it.
  EFI_HANDLE FlashHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  // Filled by PrepareAttributesTable and read again at ExitBootServices; RegionCount tells how
  // many entries are valid.
  IMAGE_REGION Regions[MAX_IMAGE_REGIONS];
  UINT32 RegionCount;
  UINT8 *AttributesTable;  // runtime pool for the merged memory attributes table
  UINTN AttributesTableCapacity;
  // Outcome of the merge, stored here because a notification function has no return value.
  EFI_STATUS AttributesStatus;
};

// constinit demands initialisation at compile time, so the state is valid without any start-up
// code having run.
constinit BOARD_STATE gBoard = {};

const EFI_GUID kPciIoGuid = EFI_PCI_IO_PROTOCOL_GUID_INIT;
const EFI_GUID kDxeServicesGuid = DXE_SERVICES_TABLE_GUID_INIT;
const EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID_INIT;
const EFI_GUID kAttributesTableGuid = EFI_MEMORY_ATTRIBUTES_TABLE_GUID_INIT;
const EFI_GUID kFlashAccessGuid = FLASH_ACCESS_PROTOCOL_GUID_INIT;

void SayHex(const char *Text, UINT64 Value, const char *After = "") {
  BOARD_LINE Line = {};
  LineText(&Line, "qemu board: ");
  LineText(&Line, Text);
  LineHex(&Line, Value);
  LineText(&Line, After);
  PrintLine(&Line);
}

// Returns the first entry with this GUID, or null. *Index is written only on a match. The array is
// searched afresh at each call, since the firmware may replace it when tables are added.
VOID *FindConfigurationTable(EFI_SYSTEM_TABLE *St, const EFI_GUID *Guid, UINTN *Index = nullptr) {
  for (UINTN I = 0; I < St->NumberOfTableEntries; ++I) {
    if (GuidEqual(&St->ConfigurationTable[I].VendorGuid, Guid)) {
      if (Index != nullptr) *Index = I;
      return St->ConfigurationTable[I].VendorTable;
    }
  }
  return nullptr;
}

// ---- The flash window ------------------------------------------------------------------------

// BAR 2 of the ivshmem-plain device: its address and size, with memory decoding switched on.
EFI_STATUS FindFlashDevice(EFI_BOOT_SERVICES *Bs, UINT64 *Base, UINT64 *Size) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = Bs->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID *>(&kPciIoGuid), nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) return Status;
  // From here on EFI_NOT_FOUND also means "keep looking": the loop runs while it holds, and
  // handles that cannot be read or do not match leave it unchanged.
  Status = EFI_NOT_FOUND;
  for (UINTN I = 0; I < Count && Status == EFI_NOT_FOUND; ++I) {
    VOID *Interface = nullptr;
    if (EFI_ERROR(Bs->HandleProtocol(Handles[I], const_cast<EFI_GUID *>(&kPciIoGuid), &Interface))) continue;
    auto *PciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(Interface);
    UINT32 Id = 0;
    // Reads the first 32 bits of configuration space, with the vendor ID in the low half and the
    // device ID in the high half. Vendor 0x1234 and device 0x5678 would read as 0x56781234.
    if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, 0, 1, &Id))) continue;
    if (Id != (IVSHMEM_DEVICE_ID << 16 | IVSHMEM_VENDOR_ID)) continue;
    VOID *Resources = nullptr;
    UINT64 Supports = 0;
    // On success Resources points to a descriptor list in pool memory that this function must
    // free. On failure there is nothing to free, hence the break past FreePool.
    Status = PciIo->GetBarAttributes(PciIo, IVSHMEM_SHARED_MEMORY_BAR, &Supports, &Resources);
    if (EFI_ERROR(Status)) break;
    const auto *Descriptor = static_cast<const UINT8 *>(Resources);
    // Only the first descriptor is looked at. Another type gives EFI_UNSUPPORTED, which also ends
    // the search, so no second device is tried.
    if (Descriptor[0] == ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR) {
      *Base = ReadU64(Descriptor + ACPI_QWORD_OFFSET_RANGE_MIN);
      *Size = ReadU64(Descriptor + ACPI_QWORD_OFFSET_LENGTH);
    } else {
      Status = EFI_UNSUPPORTED;
    }
    Bs->FreePool(Resources);
    if (!EFI_ERROR(Status)) {
      // The BAR answers memory accesses only once decoding is enabled. A failure here becomes the
      // result, although *Base and *Size are already filled in.
      Status = PciIo->Attributes(PciIo, EfiPciIoAttributeOperationEnable, EFI_PCI_IO_ATTRIBUTE_MEMORY, nullptr);
    }
  }
  Bs->FreePool(Handles);
  return Status;
}

// The window joins the runtime memory map as memory-mapped I/O, so that the operating system
// maps it for runtime calls and gives it a virtual address.
EFI_STATUS DeclareRuntimeMmio(EFI_SYSTEM_TABLE *St, UINT64 Base, UINT64 Size) {
  auto *Dxe = static_cast<EFI_DXE_SERVICES *>(FindConfigurationTable(St, &kDxeServicesGuid));
  if (Dxe == nullptr) return EFI_NOT_FOUND;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR Descriptor = {};
  EFI_STATUS Status = Dxe->GetMemorySpaceDescriptor(Base, &Descriptor);
  if (EFI_ERROR(Status)) return Status;
  // The range must already be known as MMIO; this function adds attributes but does not change the
  // type of a range.
  if (Descriptor.GcdMemoryType != EfiGcdMemoryTypeMemoryMappedIo) return EFI_UNSUPPORTED;
  // An attribute can be set only if the range's capabilities allow it, so the capabilities are
  // widened first. The old ones are kept in the new value, because the call replaces the whole
  // set.
  if ((Descriptor.Capabilities & EFI_MEMORY_RUNTIME) == 0) {
    Status = Dxe->SetMemorySpaceCapabilities(Base, Size, Descriptor.Capabilities | EFI_MEMORY_RUNTIME | EFI_MEMORY_UC);
    if (EFI_ERROR(Status)) return Status;
  }
  return Dxe->SetMemorySpaceAttributes(Base, Size, EFI_MEMORY_RUNTIME | EFI_MEMORY_UC);
}

VOID EFIAPI ConvertFlashWindow(EFI_EVENT, VOID *) {
  // ConvertPointer works on a pointer variable while Base is an integer, so the value goes through
  // a local. If the conversion fails, Base keeps its old value.
  VOID *Address = reinterpret_cast<VOID *>(static_cast<UINTN>(gFlashWindow.Base));
  if (gBoard.Runtime != nullptr && !EFI_ERROR(gBoard.Runtime->ConvertPointer(0, &Address))) {
    gFlashWindow.Base = reinterpret_cast<UINTN>(Address);
  }
}

// ---- The set-up HOB --------------------------------------------------------------------------

// Publishes a copy of the HOB list with the set-up HOB added; *Original receives the list it
// replaced, *Copy the copy (pool memory the caller frees after putting the original back).
EFI_STATUS PublishSetupHob(EFI_SYSTEM_TABLE *St, const SETUP_HOB_FIELDS *Fields, VOID **Original, UINT8 **Copy) {
  EFI_GUID HobListGuid = EFI_HOB_LIST_GUID;
  auto *List = static_cast<UINT8 *>(FindConfigurationTable(St, &HobListGuid));
  if (List == nullptr) return EFI_NOT_FOUND;
  // The search for the end of the list is bounded at 16 MiB; a size of 0 is treated as a damaged
  // list, and nothing is allocated.
  const UINTN Size = HobListSize(List, 16u << 20);
  if (Size == 0) return EFI_VOLUME_CORRUPTED;
  VOID *Buffer = nullptr;
  // Boot services memory is enough, because the copy is withdrawn again as soon as the driver's
  // entry returns.
  EFI_STATUS Status = St->BootServices->AllocatePool(EfiBootServicesData, Size + SETUP_HOB_LENGTH, &Buffer);
  if (EFI_ERROR(Status)) return Status;
  BuildHobListWithSetupHob(List, Size, Fields, static_cast<UINT8 *>(Buffer));
  auto Install = reinterpret_cast<EFI_INSTALL_CONFIGURATION_TABLE>(St->BootServices->InstallConfigurationTable);
  // Installing under a GUID that is already present replaces that entry's pointer, so lookups now
  // find the copy.
  Status = Install(&HobListGuid, Buffer);
  if (EFI_ERROR(Status)) {
    St->BootServices->FreePool(Buffer);
    return Status;
  }
  *Original = List;
  *Copy = static_cast<UINT8 *>(Buffer);
  return EFI_SUCCESS;
}

void WithdrawSetupHob(EFI_SYSTEM_TABLE *St, VOID *Original, UINT8 *Copy) {
  EFI_GUID HobListGuid = EFI_HOB_LIST_GUID;
  auto Install = reinterpret_cast<EFI_INSTALL_CONFIGURATION_TABLE>(St->BootServices->InstallConfigurationTable);
  // The original must go back before the copy is freed, or the configuration table would point
  // into freed memory.
  Install(&HobListGuid, Original);
  St->BootServices->FreePool(Copy);
}

// ---- The memory attributes table -------------------------------------------------------------

UINT32 Crc32(const UINT8 *Data, UINTN Size) {
  // The bitwise, reflected form of CRC-32, which needs no lookup table. Zero bytes of input give
  // 0.
  UINT32 Crc = 0xFFFFFFFFu;
  for (UINTN I = 0; I < Size; ++I) {
    Crc ^= Data[I];
    // 0 - (Crc & 1) is a mask: all ones when the bit shifted out is 1, which applies the
    // polynomial, and zero otherwise.
    for (int Bit = 0; Bit < 8; ++Bit) Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1u)));
  }
  return ~Crc;
}

// Finds the image's regions and reserves room for the merged table while memory may still be
// allocated; the merge itself waits for ExitBootServices, after the firmware's last change.
EFI_STATUS PrepareAttributesTable(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *St) {
  VOID *Interface = nullptr;
  EFI_STATUS Status =
      St->BootServices->HandleProtocol(ImageHandle, const_cast<EFI_GUID *>(&kLoadedImageGuid), &Interface);
  if (EFI_ERROR(Status)) return Status;
  const auto *Loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Interface);
  gBoard.RegionCount =
      ReadImageRegions(static_cast<const UINT8 *>(Loaded->ImageBase), Loaded->ImageSize, gBoard.Regions, MAX_IMAGE_REGIONS);
  // Without regions there is nothing to merge later, so the start fails here, where it can still
  // be reported and undone.
  if (gBoard.RegionCount == 0) return EFI_UNSUPPORTED;
  const auto *Table = static_cast<const UINT8 *>(FindConfigurationTable(St, &kAttributesTableGuid));
  // The entry count is at offset 4 of the table. A missing table counts as 0 entries and still
  // gets a buffer; with 50 entries the formula below gives 2 * 82 = 164 slots plus
  // MAX_IMAGE_REGIONS, at 64 bytes each.
  const UINTN Entries = Table != nullptr ? ReadU32(Table + 4) : 0;
  // Room for every entry cut in two, the image's regions and some growth of the table.
  gBoard.AttributesTableCapacity = MEMORY_ATTRIBUTES_TABLE_HEADER_SIZE + (2 * (Entries + 32) + MAX_IMAGE_REGIONS) * 64;
  VOID *Buffer = nullptr;
  // Runtime memory, because the operating system reads the table after boot services memory has
  // been given up.
  Status = St->BootServices->AllocatePool(EfiRuntimeServicesData, gBoard.AttributesTableCapacity, &Buffer);
  if (EFI_ERROR(Status)) return Status;
  gBoard.AttributesTable = static_cast<UINT8 *>(Buffer);
  return EFI_SUCCESS;
}

// Runs inside ExitBootServices: no allocation, and the table entry is replaced in place.
VOID EFIAPI AddImageToAttributesTable(EFI_EVENT, VOID *) {
  EFI_SYSTEM_TABLE *St = gBoard.SystemTable;
  UINTN Index = 0;
  const auto *Table = static_cast<const UINT8 *>(FindConfigurationTable(St, &kAttributesTableGuid, &Index));
  // Does nothing when the firmware has no such table, or when the merged one is already in place:
  // the buffer cannot be source and target of the same merge.
  if (Table == nullptr || Table == gBoard.AttributesTable) return;
  UINTN Written = 0;
  gBoard.AttributesStatus = MergeImageIntoAttributesTable(Table, gBoard.Regions, gBoard.RegionCount,
                                                          gBoard.AttributesTable, gBoard.AttributesTableCapacity, &Written);
  // On failure the table entry still points to the firmware's own table, which stays in force.
  if (EFI_ERROR(gBoard.AttributesStatus)) return;
  St->ConfigurationTable[Index].VendorTable = gBoard.AttributesTable;
  // The checksum field lies within the bytes that are summed, so it has to be zero during the
  // calculation.
  St->Hdr.CRC32 = 0;
  St->Hdr.CRC32 = Crc32(reinterpret_cast<const UINT8 *>(St), St->Hdr.HeaderSize);
  DetachBoardConsole();
}

// ---- Entry -----------------------------------------------------------------------------------

void TakeBack(EFI_BOOT_SERVICES *Bs) {
  // Each resource is tested on its own, so this works after a failure at any step of StartBoard.
  // The events are closed before the buffer is freed and the state cleared, so neither handler can
  // run on what is left.
  if (gBoard.ExitBootServicesEvent != nullptr) Bs->CloseEvent(gBoard.ExitBootServicesEvent);
  if (gBoard.AddressChangeEvent != nullptr) Bs->CloseEvent(gBoard.AddressChangeEvent);
  if (gBoard.FlashHandle != nullptr) {
    auto Uninstall = reinterpret_cast<EFI_UNINSTALL_PROTOCOL_INTERFACE>(Bs->UninstallProtocolInterface);
    Uninstall(gBoard.FlashHandle, const_cast<EFI_GUID *>(&kFlashAccessGuid), const_cast<FLASH_ACCESS_PROTOCOL *>(&FLASH_WINDOW_ACCESS));
  }
  if (gBoard.AttributesTable != nullptr) Bs->FreePool(gBoard.AttributesTable);
  // Clearing the handles and pointers makes a second call harmless, as nothing is released twice.
  gBoard = {};
}

EFI_STATUS StartBoard(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *St) {
  EFI_BOOT_SERVICES *Bs = St->BootServices;
  gBoard.SystemTable = St;
  gBoard.Runtime = St->RuntimeServices;
  gBoardHardware.FchSmiControl = 0;
  gBoardHardware.SpiController = 0;

  UINT64 Base = 0;
  UINT64 Size = 0;
  EFI_STATUS Status = FindFlashDevice(Bs, &Base, &Size);
  if (EFI_ERROR(Status)) {
    SayHex("no flash window (ivshmem-plain device), status ", Status);
    // Every failure of the search is returned as EFI_NOT_FOUND; the actual status appears only in
    // the console message.
    return EFI_NOT_FOUND;
  }
  // A larger BAR is accepted, but only its first QEMU_FLASH_SIZE bytes are declared and attached.
  if (Size < QEMU_FLASH_SIZE) {
    SayHex("flash window too small: ", Size, " bytes");
    return EFI_BAD_BUFFER_SIZE;
  }
  Status = DeclareRuntimeMmio(St, Base, QEMU_FLASH_SIZE);
  if (EFI_ERROR(Status)) {
    SayHex("the flash window cannot be made runtime MMIO, status ", Status);
    return Status;
  }
  // Comes after the range has been made runtime MMIO, and before the entry derives the area
  // addresses from gFlashWindow.Base.
  AttachFlashWindow(Base, QEMU_FLASH_SIZE);
  SayHex("flash window at ", Base, ", runtime MMIO");
  Status = Bs->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, ConvertFlashWindow, nullptr,
                           &gBoard.AddressChangeEvent);
  if (EFI_ERROR(Status)) return Status;
  // FlashHandle is still null here, so the firmware creates a new handle and stores it for
  // TakeBack.
  Status = Bs->InstallProtocolInterface(&gBoard.FlashHandle, const_cast<EFI_GUID *>(&kFlashAccessGuid),
                                        EFI_NATIVE_INTERFACE, const_cast<FLASH_ACCESS_PROTOCOL *>(&FLASH_WINDOW_ACCESS));
  if (EFI_ERROR(Status)) return Status;

  Status = PrepareAttributesTable(ImageHandle, St);
  if (EFI_ERROR(Status)) {
    SayHex("image regions not found, status ", Status);
    return Status;
  }
  // Registered last, when the regions and the buffer its handler uses are ready. A failure here is
  // the start's result too, and the caller then takes everything back.
  return Bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, AddImageToAttributesTable, nullptr,
                         &gBoard.ExitBootServicesEvent);
}

}  // namespace

// The image's entry point. Its order is fixed: the window must be attached before the area
// addresses are computed, and the set-up HOB must be published before the driver's entry runs. An
// error return leaves the HOB list as it was found.
extern "C" EFI_STATUS EFIAPI QemuBoardEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (SystemTable == nullptr) return EFI_INVALID_PARAMETER;
  AttachBoardConsole(SystemTable);
  EFI_STATUS Status = StartBoard(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    TakeBack(SystemTable->BootServices);
    return Status;
  }
  // Both areas have the same size and are given as absolute addresses inside the window. They are
  // boot-time addresses, computed once and not touched by ConvertFlashWindow.
  const SETUP_HOB_FIELDS Fields = {
      .MainArea = gFlashWindow.Base + QEMU_MAIN_AREA_OFFSET,
      .BackupArea = gFlashWindow.Base + QEMU_BACKUP_AREA_OFFSET,
      .AreaSize = QEMU_AREA_SIZE,
      .NvramFlags = 0,
  };
  VOID *OriginalHobList = nullptr;
  UINT8 *HobCopy = nullptr;
  Status = PublishSetupHob(SystemTable, &Fields, &OriginalHobList, &HobCopy);
  if (EFI_ERROR(Status)) {
    SayHex("set-up HOB not published, status ", Status);
    // PublishSetupHob cleans up after itself when it fails, so only the board's own resources are
    // left to release.
    TakeBack(SystemTable->BootServices);
    return Status;
  }
  Status = NvramImageEntry(ImageHandle, SystemTable);
  // Done before the status is examined, so the original HOB list returns whether the driver's
  // entry succeeded or failed.
  WithdrawSetupHob(SystemTable, OriginalHobList, HobCopy);
  if (EFI_ERROR(Status)) {
    SayHex("driver entry failed, status ", Status);
    TakeBack(SystemTable->BootServices);
    return Status;
  }
  SayHex("variable services installed; main area at ", Fields.MainArea, ", backup area behind it");
  return EFI_SUCCESS;
}
