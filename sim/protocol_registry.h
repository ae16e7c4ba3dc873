// The handle and protocol database of the simulated platform: handles carry protocol interfaces
// under GUIDs, in the order they were installed.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "platform/uefi_types.h"

class ProtocolRegistry {
 public:
  ProtocolRegistry() = default;
  ProtocolRegistry(const ProtocolRegistry &) = delete;
  ProtocolRegistry &operator=(const ProtocolRegistry &) = delete;

  // A new handle that carries no protocol yet.
  EFI_HANDLE NewHandle();
  bool IsHandle(EFI_HANDLE handle) const;

  // InstallProtocolInterface: *Handle null means a new handle, which is returned through Handle.
  // EFI_INVALID_PARAMETER for a missing argument, an unknown handle, or a protocol that the
  // handle already carries.
  EFI_STATUS Install(EFI_HANDLE *handle, const EFI_GUID *protocol, VOID *interface);
  // LocateProtocol without a registration: the first interface installed under Protocol.
  EFI_STATUS Locate(const EFI_GUID *protocol, VOID **interface) const;
  // HandleProtocol: the interface Handle carries under Protocol. EFI_INVALID_PARAMETER for a
  // missing argument or an unknown handle, EFI_UNSUPPORTED (and a null interface) when the handle
  // does not carry the protocol.
  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface) const;

  // The handles that carry Protocol, in the order the protocol was installed on them.
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &protocol) const;
  // The handles that carry at least one protocol, in the order they were created.
  std::vector<EFI_HANDLE> HandlesWithProtocols() const;

  // Test queries. Find tells an installed null interface from an absent protocol.
  std::optional<VOID *> Find(const EFI_GUID &protocol) const;
  std::optional<VOID *> Find(EFI_HANDLE handle, const EFI_GUID &protocol) const;
  size_t CountInstalled(const EFI_GUID &protocol) const;

 private:
  struct HandleRecord {
    char tag;  // gives each handle a distinct address
  };
  struct Entry {
    EFI_HANDLE handle;
    EFI_GUID protocol;
    VOID *interface;
  };

  std::vector<std::unique_ptr<HandleRecord>> handles_;
  std::vector<Entry> entries_;  // in installation order
};
