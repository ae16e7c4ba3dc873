// The handle and protocol database of the simulated platform: handles carry protocol interfaces
// under GUIDs, in the order they were installed. Protocol notifications (RegisterProtocolNotify)
// are kept here too: every later installation of a registered protocol signals the registration's
// event through the signal function, and the registration key walks those installations one at
// a time. Installations made before the registration are not reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
  // Takes Protocol off Handle. EFI_NOT_FOUND when the handle does not carry it.
  EFI_STATUS Uninstall(EFI_HANDLE handle, const EFI_GUID &protocol);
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

  // How an installation signals a registration's event; without one nothing is signalled.
  void SetSignal(std::function<void(EFI_EVENT)> signal) { signal_ = std::move(signal); }
  // RegisterProtocolNotify. EFI_INVALID_PARAMETER for a missing argument; the caller vouches for
  // the event. The same event may serve several registrations.
  EFI_STATUS RegisterNotify(const EFI_GUID *protocol, EFI_EVENT event, VOID **registration);
  // The oldest installation of the registration's protocol that is still in place and that no
  // earlier call with this key returned, made after the registration. EFI_NOT_FOUND when there
  // is none or the key is not a live registration (Handle and Interface are then left alone).
  EFI_STATUS NextForRegistration(VOID *registration, EFI_HANDLE *handle, VOID **interface);
  // Ends every registration made with Event, as closing the event does.
  void DropRegistrations(EFI_EVENT event);
  size_t LiveRegistrations() const;

 private:
  struct HandleRecord {
    char tag;  // gives each handle a distinct address
  };
  struct Entry {
    EFI_HANDLE handle;
    EFI_GUID protocol;
    VOID *interface;
    uint64_t serial;  // installation number
  };
  struct Registration {
    EFI_GUID protocol;
    EFI_EVENT event;
    uint64_t nextSerial;  // installations from this one on are still to be reported
    bool live;
  };

  Registration *FindRegistration(VOID *key) const;

  std::vector<std::unique_ptr<HandleRecord>> handles_;
  std::vector<Entry> entries_;  // in installation order
  uint64_t nextSerial_ = 0;
  // Kept until destruction, so a dropped key never names a later registration.
  std::vector<std::unique_ptr<Registration>> registrations_;
  std::function<void(EFI_EVENT)> signal_;
};
