#include "sim/sim_platform.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/platform_services.h"
#include "sim/hob_list.h"

namespace {

// CRC-32 (IEEE 802.3, reflected), as the table headers carry it.
UINT32 Crc32(const void *data, size_t size) {
  const auto *bytes = static_cast<const UINT8 *>(data);
  UINT32 crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

template <typename Table>
void SetHeader(Table &table, UINT64 signature, UINT32 revision) {
  table.Hdr.Signature = signature;
  table.Hdr.Revision = revision;
  table.Hdr.HeaderSize = sizeof(Table);
  table.Hdr.Reserved = 0;
  table.Hdr.CRC32 = 0;
  table.Hdr.CRC32 = Crc32(&table, sizeof(Table));
}

SimPlatform &Live() { return *SimPlatform::Current(); }

}  // namespace

SimPlatform::SimPlatform() {
  if (current_ != nullptr) throw std::logic_error("only one SimPlatform may exist at a time");
  current_ = this;

  bootServices_.RaiseTPL = RaiseTpl;
  bootServices_.RestoreTPL = RestoreTpl;
  bootServices_.AllocatePages = AllocatePages;
  bootServices_.FreePages = FreePages;
  bootServices_.AllocatePool = AllocatePool;
  bootServices_.FreePool = FreePool;
  bootServices_.InstallProtocolInterface = InstallProtocolInterface;
  bootServices_.HandleProtocol = HandleProtocol;
  bootServices_.LocateHandleBuffer = LocateHandleBuffer;
  bootServices_.LocateProtocol = LocateProtocol;
  SetHeader(bootServices_, EFI_BOOT_SERVICES_SIGNATURE, kUefiRevision);

  runtimeServices_.GetTime = GetTime;
  runtimeServices_.ConvertPointer = ConvertPointer;
  SetHeader(runtimeServices_, EFI_RUNTIME_SERVICES_SIGNATURE, kUefiRevision);

  systemTable_.FirmwareVendor = firmwareVendor_;
  systemTable_.FirmwareRevision = 0x00010000;
  systemTable_.RuntimeServices = &runtimeServices_;
  systemTable_.BootServices = &bootServices_;
  systemTable_.Hdr.Revision = kUefiRevision;
  UpdateSystemTable();

  imageHandle_ = protocols_.NewHandle();
  gImageHandle = imageHandle_;
  gST = &systemTable_;
  gBS = &bootServices_;
  gRT = &runtimeServices_;
}

SimPlatform::~SimPlatform() {
  gImageHandle = nullptr;
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
  current_ = nullptr;
}

EFI_HANDLE SimPlatform::InstallProtocol(const EFI_GUID &protocol, VOID *interface) {
  EFI_HANDLE handle = nullptr;
  protocols_.Install(&handle, &protocol, interface);
  return handle;
}

void SimPlatform::AddConfigurationTable(const EFI_GUID &guid, VOID *table) {
  auto it = std::find_if(configurationTable_.begin(), configurationTable_.end(),
                         [&](const EFI_CONFIGURATION_TABLE &e) { return GuidEqual(&e.VendorGuid, &guid); });
  if (it != configurationTable_.end()) {
    it->VendorTable = table;
  } else {
    configurationTable_.push_back(EFI_CONFIGURATION_TABLE{guid, table});
  }
  UpdateSystemTable();
}

bool SimPlatform::RemoveConfigurationTable(const EFI_GUID &guid) {
  const auto removed = std::erase_if(
      configurationTable_, [&](const EFI_CONFIGURATION_TABLE &e) { return GuidEqual(&e.VendorGuid, &guid); });
  UpdateSystemTable();
  return removed != 0;
}

void SimPlatform::InstallHobList(HobList &list) { AddConfigurationTable(HobList::kHobListGuid, list.Data()); }

void SimPlatform::SetSystemTableRevision(UINT32 revision) {
  systemTable_.Hdr.Revision = revision;
  UpdateSystemTable();
}

void SimPlatform::UpdateSystemTable() {
  systemTable_.NumberOfTableEntries = configurationTable_.size();
  systemTable_.ConfigurationTable = configurationTable_.empty() ? nullptr : configurationTable_.data();
  SetHeader(systemTable_, EFI_SYSTEM_TABLE_SIGNATURE, systemTable_.Hdr.Revision);
}

// Boot services. Event notifications will be dispatched when RestoreTPL lowers the level.

EFI_TPL EFIAPI SimPlatform::RaiseTpl(EFI_TPL newTpl) {
  SimPlatform &p = Live();
  const EFI_TPL old = p.tpl_;
  if (newTpl < old || newTpl > TPL_HIGH_LEVEL) ++p.tplViolations_;
  p.tpl_ = newTpl;
  return old;
}

VOID EFIAPI SimPlatform::RestoreTpl(EFI_TPL oldTpl) {
  SimPlatform &p = Live();
  if (oldTpl > p.tpl_) ++p.tplViolations_;
  p.tpl_ = oldTpl;
}

EFI_STATUS EFIAPI SimPlatform::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                             EFI_PHYSICAL_ADDRESS *memory) {
  return Live().memory_.AllocatePages(type, memoryType, pages, memory);
}

EFI_STATUS EFIAPI SimPlatform::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  return Live().memory_.FreePages(memory, pages);
}

EFI_STATUS EFIAPI SimPlatform::AllocatePool(EFI_MEMORY_TYPE poolType, UINTN size, VOID **buffer) {
  return Live().memory_.AllocatePool(poolType, size, buffer);
}

EFI_STATUS EFIAPI SimPlatform::FreePool(VOID *buffer) { return Live().memory_.FreePool(buffer); }

EFI_STATUS EFIAPI SimPlatform::InstallProtocolInterface(EFI_HANDLE *handle, EFI_GUID *protocol,
                                                        EFI_INTERFACE_TYPE interfaceType, VOID *interface) {
  if (interfaceType != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  return Live().protocols_.Install(handle, protocol, interface);
}

EFI_STATUS EFIAPI SimPlatform::HandleProtocol(EFI_HANDLE handle, EFI_GUID *protocol, VOID **interface) {
  return Live().protocols_.HandleProtocol(handle, protocol, interface);
}

EFI_STATUS EFIAPI SimPlatform::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE searchType, EFI_GUID *protocol,
                                                  VOID *searchKey, UINTN *noHandles, EFI_HANDLE **buffer) {
  SimPlatform &p = Live();
  if (noHandles == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  *noHandles = 0;
  *buffer = nullptr;
  std::vector<EFI_HANDLE> handles;
  switch (searchType) {
    case AllHandles:
      handles = p.protocols_.HandlesWithProtocols();
      break;
    case ByProtocol:
      if (protocol == nullptr) return EFI_INVALID_PARAMETER;
      handles = p.protocols_.HandlesWith(*protocol);
      break;
    case ByRegisterNotify:
      // No protocol notifications are registered on this platform yet, so no key names a handle.
      if (searchKey == nullptr) return EFI_INVALID_PARAMETER;
      return EFI_NOT_FOUND;
    default:
      return EFI_INVALID_PARAMETER;
  }
  if (handles.empty()) return EFI_NOT_FOUND;

  // The array is the caller's to free with FreePool.
  VOID *array = nullptr;
  const EFI_STATUS status = p.memory_.AllocatePool(EfiBootServicesData, handles.size() * sizeof(EFI_HANDLE), &array);
  if (status != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  std::memcpy(array, handles.data(), handles.size() * sizeof(EFI_HANDLE));
  *noHandles = handles.size();
  *buffer = static_cast<EFI_HANDLE *>(array);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimPlatform::LocateProtocol(EFI_GUID *protocol, VOID *registration, VOID **interface) {
  // No protocol notifications are registered on this platform yet, so no registration key can
  // name a pending handle.
  if (registration != nullptr) {
    if (interface == nullptr) return EFI_INVALID_PARAMETER;
    *interface = nullptr;
    return EFI_NOT_FOUND;
  }
  return Live().protocols_.Locate(protocol, interface);
}

// Runtime services.

EFI_STATUS EFIAPI SimPlatform::GetTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities) {
  return Live().clock_.GetTime(time, capabilities);
}

EFI_STATUS EFIAPI SimPlatform::ConvertPointer(UINTN debugDisposition, VOID **address) {
  SimPlatform &p = Live();
  if (address == nullptr) return EFI_INVALID_PARAMETER;
  p.conversions_.push_back(Conversion{debugDisposition, address, *address});
  if (*address == nullptr) return (debugDisposition & EFI_OPTIONAL_PTR) != 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  *address = p.VirtualAddressOf(*address);
  return EFI_SUCCESS;
}
