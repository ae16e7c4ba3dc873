// Events and task priority levels of the simulated platform: CreateEvent, CreateEventEx,
// SignalEvent, CloseEvent, RaiseTPL and RestoreTPL as the UEFI boot services define them.
//
// A notify-signal event that is signalled is queued at its notification TPL and its function runs
// as soon as the current TPL is below that level: at once from SignalEvent when it is, otherwise
// when RestoreTPL lowers the level. Queued notifications run highest TPL first and, within one
// TPL, in the order they were queued, which for the members of a group is their creation order.
// A function runs with the TPL raised to its event's level; its event is no longer signalled when
// it starts, so it may be signalled again from inside.
//
// Events belong to at most one group, named by GUID. Signalling any member signals them all.
// EVT_SIGNAL_EXIT_BOOT_SERVICES and EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE events are members of the
// exit-boot-services and virtual-address-change groups; those two types cannot be combined with
// an explicit group.
//
// Event handles point at records that stay allocated until this object dies, so a closed handle
// is recognised as such and never names a later event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/uefi_tables.h"

class SimEvents {
 public:
  static constexpr EFI_GUID kExitBootServicesGroup = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES_GUID_INIT;
  static constexpr EFI_GUID kVirtualAddressChangeGroup = EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE_GUID_INIT;
  static constexpr EFI_GUID kReadyToBootGroup = EFI_EVENT_GROUP_READY_TO_BOOT_GUID_INIT;

  // What a live event was created with, and its state.
  struct Info {
    UINT32 type;
    EFI_TPL notifyTpl;
    EFI_EVENT_NOTIFY notifyFunction;
    VOID *notifyContext;
    std::optional<EFI_GUID> group;
    bool signalled;
  };

  SimEvents() = default;
  SimEvents(const SimEvents &) = delete;
  SimEvents &operator=(const SimEvents &) = delete;

  // CreateEvent is CreateEventEx without a group. EFI_INVALID_PARAMETER for a missing Event, an
  // unknown type or combination of types, a notify type without a function or with a TPL outside
  // (TPL_APPLICATION, TPL_HIGH_LEVEL], or a group given with one of the two group types.
  EFI_STATUS Create(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction, const VOID *notifyContext,
                    const EFI_GUID *eventGroup, EFI_EVENT *event);
  // Removes the event from its group and cancels its pending notification. EFI_INVALID_PARAMETER
  // for anything but a live event.
  EFI_STATUS Close(EFI_EVENT event);
  // EFI_INVALID_PARAMETER for anything but a live event.
  EFI_STATUS Signal(EFI_EVENT event);
  // Signals every live member of Group, as the firmware does at its own transitions.
  void SignalGroup(const EFI_GUID &group);

  EFI_TPL RaiseTpl(EFI_TPL newTpl);
  void RestoreTpl(EFI_TPL oldTpl);

  bool IsEvent(EFI_EVENT event) const;
  std::optional<Info> Describe(EFI_EVENT event) const;
  size_t LiveEvents() const;
  // Live members of Group, counting the events of the matching type.
  size_t GroupSize(const EFI_GUID &group) const;
  // Notifications queued and not yet run.
  size_t PendingNotifications() const;
  // Notify functions run so far.
  uint64_t NotificationsRun() const { return notificationsRun_; }

  EFI_TPL CurrentTpl() const { return tpl_; }
  // RaiseTPL below the current level, RestoreTPL above it, or a level above TPL_HIGH_LEVEL.
  uint64_t TplViolations() const { return tplViolations_; }

 private:
  struct Record {
    UINT32 type;
    EFI_TPL notifyTpl;
    EFI_EVENT_NOTIFY notifyFunction;
    VOID *notifyContext;
    std::optional<EFI_GUID> group;
    bool live;
    bool signalled;
    bool queued;
  };

  Record *Find(EFI_EVENT event) const;
  void SignalOne(Record &record);
  // Runs the queued notifications above Level, highest first; the TPL ends at Level.
  void DispatchAbove(EFI_TPL level);

  std::vector<std::unique_ptr<Record>> records_;  // in creation order, closed ones included
  std::map<EFI_TPL, std::deque<Record *>> queue_;
  EFI_TPL tpl_ = TPL_APPLICATION;
  uint64_t tplViolations_ = 0;
  uint64_t notificationsRun_ = 0;
};
