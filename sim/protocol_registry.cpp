/*
 * Keeps the installed interfaces in one flat list in installation order and answers lookups by
 * scanning it, so a first match is the oldest one still in place. One counter numbers the
 * installations, and a registration stores a position in that numbering. Installing signals the
 * events of the matching live registrations; NextForRegistration then moves the registration's
 * position past each entry it returns.
 */
#include "sim/protocol_registry.h"

#include <algorithm>

#include "platform/platform_services.h"

EFI_HANDLE ProtocolRegistry::NewHandle() {
  handles_.push_back(std::make_unique<HandleRecord>());
  return handles_.back().get();
}

bool ProtocolRegistry::IsHandle(EFI_HANDLE handle) const {
  return std::any_of(handles_.begin(), handles_.end(), [&](const auto &h) { return h.get() == handle; });
}

EFI_STATUS ProtocolRegistry::Install(EFI_HANDLE *handle, const EFI_GUID *protocol, VOID *interface) {
  if (handle == nullptr || protocol == nullptr) return EFI_INVALID_PARAMETER;
  // The checks come before a handle is created, so a refused call leaves neither a new handle nor
  // a changed *handle.
  if (*handle != nullptr && (!IsHandle(*handle) || Find(*handle, *protocol))) return EFI_INVALID_PARAMETER;
  if (*handle == nullptr) *handle = NewHandle();
  // The entry must be stored before the events are signalled, so that a notify function calling
  // NextForRegistration finds it.
  entries_.push_back(Entry{*handle, *protocol, interface, nextSerial_++});
  // The events are gathered first: a notify function may register or install in turn.
  std::vector<EFI_EVENT> events;
  for (const auto &r : registrations_) {
    if (r->live && GuidEqual(&r->protocol, protocol)) events.push_back(r->event);
  }
  if (signal_) {
    for (EFI_EVENT event : events) signal_(event);
  }
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolRegistry::Uninstall(EFI_HANDLE handle, const EFI_GUID &protocol) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry &e) { return e.handle == handle && GuidEqual(&e.protocol, &protocol); });
  if (it == entries_.end()) return EFI_NOT_FOUND;
  // The handle itself stays known, even when this was its last protocol.
  entries_.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolRegistry::RegisterNotify(const EFI_GUID *protocol, EFI_EVENT event, VOID **registration) {
  if (protocol == nullptr || event == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
  // The counter is read here but not advanced. After three installations (serials 0 to 2) the
  // registration starts at 3, the number the next installation gets.
  registrations_.push_back(std::make_unique<Registration>(Registration{*protocol, event, nextSerial_, true}));
  *registration = registrations_.back().get();
  return EFI_SUCCESS;
}

// The key is only compared, never dereferenced, so an unknown pointer just gives null.
ProtocolRegistry::Registration *ProtocolRegistry::FindRegistration(VOID *key) const {
  for (const auto &r : registrations_) {
    if (r.get() == key) return r->live ? r.get() : nullptr;
  }
  return nullptr;
}

EFI_STATUS ProtocolRegistry::NextForRegistration(VOID *registration, EFI_HANDLE *handle, VOID **interface) {
  Registration *r = FindRegistration(registration);
  if (r == nullptr) return EFI_NOT_FOUND;
  for (const Entry &e : entries_) {
    // Serials are compared instead of list positions, because Uninstall shifts positions. If
    // serials 3 and 5 remain and 3 was returned, nextSerial is 4 and the next call finds 5.
    if (e.serial < r->nextSerial || !GuidEqual(&e.protocol, &r->protocol)) continue;
    r->nextSerial = e.serial + 1;
    if (handle != nullptr) *handle = e.handle;
    if (interface != nullptr) *interface = e.interface;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

void ProtocolRegistry::DropRegistrations(EFI_EVENT event) {
  for (const auto &r : registrations_) {
    if (r->event == event) r->live = false;
  }
}

size_t ProtocolRegistry::LiveRegistrations() const {
  return static_cast<size_t>(
      std::count_if(registrations_.begin(), registrations_.end(), [](const auto &r) { return r->live; }));
}

EFI_STATUS ProtocolRegistry::Locate(const EFI_GUID *protocol, VOID **interface) const {
  if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  auto found = Find(*protocol);
  *interface = found.value_or(nullptr);
  // Success depends on the entry being found, not on the pointer, so an interface installed as
  // null still counts as located.
  return found ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS ProtocolRegistry::HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface) const {
  if (protocol == nullptr || interface == nullptr || !IsHandle(handle)) return EFI_INVALID_PARAMETER;
  auto found = Find(handle, *protocol);
  *interface = found.value_or(nullptr);
  return found ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

std::vector<EFI_HANDLE> ProtocolRegistry::HandlesWith(const EFI_GUID &protocol) const {
  std::vector<EFI_HANDLE> handles;
  for (const Entry &e : entries_) {
    if (GuidEqual(&e.protocol, &protocol)) handles.push_back(e.handle);
  }
  return handles;
}

std::vector<EFI_HANDLE> ProtocolRegistry::HandlesWithProtocols() const {
  std::vector<EFI_HANDLE> handles;
  // Walking the handles instead of the entries gives creation order and lists a handle with
  // several protocols once.
  for (const auto &h : handles_) {
    if (std::any_of(entries_.begin(), entries_.end(), [&](const Entry &e) { return e.handle == h.get(); })) {
      handles.push_back(h.get());
    }
  }
  return handles;
}

std::optional<VOID *> ProtocolRegistry::Find(const EFI_GUID &protocol) const {
  for (const Entry &e : entries_) {
    if (GuidEqual(&e.protocol, &protocol)) return e.interface;
  }
  return std::nullopt;
}

std::optional<VOID *> ProtocolRegistry::Find(EFI_HANDLE handle, const EFI_GUID &protocol) const {
  for (const Entry &e : entries_) {
    if (e.handle == handle && GuidEqual(&e.protocol, &protocol)) return e.interface;
  }
  return std::nullopt;
}

size_t ProtocolRegistry::CountInstalled(const EFI_GUID &protocol) const {
  return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(),
                                           [&](const Entry &e) { return GuidEqual(&e.protocol, &protocol); }));
}
