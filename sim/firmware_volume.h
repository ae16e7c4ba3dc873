// A firmware volume as the driver finds it through EFI_FIRMWARE_VOLUME2_PROTOCOL: files named by
// GUID, each holding sections of given types. Only ReadSection is offered; the other members of
// the protocol are null. Several volumes may exist and be installed at once, each on its own
// handle; ReadSection tells them apart by its This argument.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/firmware_volume_protocol.h"

class SimPlatform;

class FirmwareVolume {
 public:
  static constexpr EFI_GUID kProtocolGuid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID_INIT;

  // One ReadSection call that reached this volume.
  struct Call {
    EFI_GUID nameGuid;
    UINT8 sectionType;
    UINTN sectionInstance;
    bool allocated;  // the volume allocated the output buffer
    EFI_STATUS returned;
  };

  FirmwareVolume();
  ~FirmwareVolume();
  FirmwareVolume(const FirmwareVolume &) = delete;
  FirmwareVolume &operator=(const FirmwareVolume &) = delete;

  // The live volume whose protocol is This, or null.
  static FirmwareVolume *FromProtocol(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This);

  EFI_FIRMWARE_VOLUME2_PROTOCOL *Protocol() { return &protocol_; }
  // Installs the protocol on a new handle of Platform. This object must outlive the driver's use.
  EFI_HANDLE Install(SimPlatform &platform);

  // A file named Name that holds one raw section with Data; it replaces a file of that name.
  FirmwareVolume &AddFile(const EFI_GUID &name, std::span<const uint8_t> rawSection);
  // Appends a section of Type to the file named Name (created if needed): it is the next instance
  // of that type in the file.
  FirmwareVolume &AddSection(const EFI_GUID &name, UINT8 type, std::span<const uint8_t> data);
  bool RemoveFile(const EFI_GUID &name);

  // Every ReadSection call from now on returns Status without touching its outputs or allocating
  // anything (still recorded); EFI_SUCCESS ends the failure.
  void FailReadSection(EFI_STATUS status) { failure_ = status; }

  // Every call with this volume as This, failed ones included, in order.
  const std::vector<Call> &Calls() const { return calls_; }

 private:
  struct Section {
    UINT8 type;
    std::vector<uint8_t> data;
  };
  struct File {
    EFI_GUID name;
    std::vector<Section> sections;
  };

  // ReadSection: the SectionInstance-th section (0 = the first) of SectionType in the file.
  // With *Buffer null the volume allocates the output from the simulated pool as
  // EfiBootServicesData, for the caller to free with FreePool; otherwise it fills the caller's
  // *BufferSize bytes and, when they do not hold the section, truncates it and returns
  // EFI_WARN_BUFFER_TOO_SMALL. *BufferSize is set to the size of the section either way, and
  // *AuthenticationStatus to 0. EFI_NOT_FOUND for an unknown file or a section it lacks,
  // EFI_OUT_OF_RESOURCES when the allocation fails, EFI_INVALID_PARAMETER for a missing argument
  // or an unknown This.
  static EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid,
                                       UINT8 SectionType, UINTN SectionInstance, VOID **Buffer, UINTN *BufferSize,
                                       UINT32 *AuthenticationStatus);

  EFI_STATUS Read(const EFI_GUID &name, UINT8 type, UINTN instance, VOID **buffer, UINTN *bufferSize,
                  UINT32 *authenticationStatus, bool *allocated);
  File *FindFile(const EFI_GUID &name);

  static inline std::vector<FirmwareVolume *> live_;

  EFI_FIRMWARE_VOLUME2_PROTOCOL protocol_{};
  std::vector<File> files_;
  std::vector<Call> calls_;
  EFI_STATUS failure_ = EFI_SUCCESS;
};
