/*
 * Serves file sections from memory in answer to ReadSection calls and logs those calls. The
 * protocol function is static, so it finds its object by looking This up in live_, which the
 * constructor and destructor keep current. AddFile and AddSection fill files_; ReadSection then
 * applies a forced failure or checks the arguments, lets Read do the lookup and copy, and appends
 * the outcome to calls_.
 */
#include "sim/firmware_volume.h"

#include <algorithm>
#include <cstring>

#include "platform/platform_services.h"
#include "sim/sim_platform.h"

FirmwareVolume::FirmwareVolume() {
  protocol_.ReadSection = ReadSection;
  live_.push_back(this);
}

FirmwareVolume::~FirmwareVolume() { std::erase(live_, this); }

FirmwareVolume *FirmwareVolume::FromProtocol(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This) {
  // Compares addresses without dereferencing This, so a pointer to a destroyed volume gives null.
  auto it = std::find_if(live_.begin(), live_.end(), [&](FirmwareVolume *v) { return &v->protocol_ == This; });
  return it != live_.end() ? *it : nullptr;
}

EFI_HANDLE FirmwareVolume::Install(SimPlatform &platform) { return platform.InstallProtocol(kProtocolGuid, &protocol_); }

FirmwareVolume &FirmwareVolume::AddFile(const EFI_GUID &name, std::span<const uint8_t> rawSection) {
  // Without the removal the new section would become a later instance in the old file, and
  // instance 0 would still return the old data.
  RemoveFile(name);
  return AddSection(name, EFI_SECTION_RAW, rawSection);
}

FirmwareVolume &FirmwareVolume::AddSection(const EFI_GUID &name, UINT8 type, std::span<const uint8_t> data) {
  File *file = FindFile(name);
  if (file == nullptr) file = &files_.emplace_back(File{name, {}});
  file->sections.push_back(Section{type, std::vector<uint8_t>(data.begin(), data.end())});
  return *this;
}

bool FirmwareVolume::RemoveFile(const EFI_GUID &name) {
  return std::erase_if(files_, [&](const File &f) { return GuidEqual(&f.name, &name); }) != 0;
}

FirmwareVolume::File *FirmwareVolume::FindFile(const EFI_GUID &name) {
  auto it = std::find_if(files_.begin(), files_.end(), [&](const File &f) { return GuidEqual(&f.name, &name); });
  return it != files_.end() ? &*it : nullptr;
}

EFI_STATUS EFIAPI FirmwareVolume::ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid,
                                              UINT8 SectionType, UINTN SectionInstance, VOID **Buffer,
                                              UINTN *BufferSize, UINT32 *AuthenticationStatus) {
  FirmwareVolume *volume = FromProtocol(This);
  if (volume == nullptr) return EFI_INVALID_PARAMETER;
  // The result starts as the forced failure, which therefore wins over argument errors. A null
  // NameGuid is logged as a zero GUID.
  Call call{NameGuid != nullptr ? *NameGuid : EFI_GUID{}, SectionType, SectionInstance, false, volume->failure_};
  if (volume->failure_ == EFI_SUCCESS) {
    if (NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr || AuthenticationStatus == nullptr) {
      call.returned = EFI_INVALID_PARAMETER;
    } else {
      call.returned = volume->Read(*NameGuid, SectionType, SectionInstance, Buffer, BufferSize, AuthenticationStatus,
                                   &call.allocated);
    }
  }
  volume->calls_.push_back(call);
  return call.returned;
}

EFI_STATUS FirmwareVolume::Read(const EFI_GUID &name, UINT8 type, UINTN instance, VOID **buffer, UINTN *bufferSize,
                                UINT32 *authenticationStatus, bool *allocated) {
  File *file = FindFile(name);
  if (file == nullptr) return EFI_NOT_FOUND;
  const Section *section = nullptr;
  UINTN seen = 0;
  for (const Section &s : file->sections) {
    // The counter advances on matching types alone: in a file of raw, other, raw, instance 1 of
    // raw is the third section.
    if (s.type == type && seen++ == instance) {
      section = &s;
      break;
    }
  }
  if (section == nullptr) return EFI_NOT_FOUND;

  const size_t size = section->data.size();
  EFI_STATUS status = EFI_SUCCESS;
  size_t copied = size;
  if (*buffer == nullptr) {
    SimPlatform *platform = SimPlatform::Current();
    if (platform == nullptr || platform->Memory().AllocatePool(EfiBootServicesData, size, buffer) != EFI_SUCCESS) {
      *buffer = nullptr;
      return EFI_OUT_OF_RESOURCES;
    }
    *allocated = true;
  } else if (*bufferSize < size) {
    copied = *bufferSize;
    // With 4 bytes of room for a 10-byte section, 4 are copied and *bufferSize becomes 10.
    status = EFI_WARN_BUFFER_TOO_SMALL;
  }
  // An empty vector may have a null data pointer, which memcpy must not get even for zero bytes.
  if (copied != 0) std::memcpy(*buffer, section->data.data(), copied);
  *bufferSize = size;
  *authenticationStatus = 0;
  return status;
}
