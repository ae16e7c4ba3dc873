/*
 * Keeps one record per created event and a map of notification queues keyed by TPL. Signalling
 * marks records and queues those with a notify-signal type; DispatchAbove then drains the queues
 * down to the current level, and RestoreTpl reaches the same drain when it lowers the level. The
 * current TPL is shared state: a notify function that signals or restores re-enters DispatchAbove,
 * which nests by comparing against that level.
 */
#include "sim/sim_events.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

constexpr UINT32 kPlainTypeBits = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;

bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

}  // namespace

EFI_STATUS SimEvents::Create(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction, const VOID *notifyContext,
                             const EFI_GUID *eventGroup, EFI_EVENT *event) {
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  std::optional<EFI_GUID> group;
  // The two group types are compared as whole values before the bit check, since each stands for a
  // fixed group rather than a free combination of flags.
  if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    if (eventGroup != nullptr) return EFI_INVALID_PARAMETER;
    group = type == EVT_SIGNAL_EXIT_BOOT_SERVICES ? kExitBootServicesGroup : kVirtualAddressChangeGroup;
  } else {
    if ((type & ~kPlainTypeBits) != 0) return EFI_INVALID_PARAMETER;
    if ((type & EVT_NOTIFY_WAIT) != 0 && (type & EVT_NOTIFY_SIGNAL) != 0) return EFI_INVALID_PARAMETER;
    if (eventGroup != nullptr) group = *eventGroup;
  }
  if ((type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0) {
    if (notifyFunction == nullptr) return EFI_INVALID_PARAMETER;
    if (notifyTpl <= TPL_APPLICATION || notifyTpl > TPL_HIGH_LEVEL) return EFI_INVALID_PARAMETER;
  }
  records_.push_back(std::make_unique<Record>(
      Record{type, notifyTpl, notifyFunction, const_cast<VOID *>(notifyContext), group, true, false, false}));
  *event = records_.back().get();
  return EFI_SUCCESS;
}

SimEvents::Record *SimEvents::Find(EFI_EVENT event) const {
  for (const auto &r : records_) {
    if (r.get() == event) return r->live ? r.get() : nullptr;
  }
  return nullptr;
}

EFI_STATUS SimEvents::Close(EFI_EVENT event) {
  Record *r = Find(event);
  if (r == nullptr) return EFI_INVALID_PARAMETER;
  // A queued record sits exactly once in the deque of its own TPL, so the find succeeds. An
  // emptied level must leave the map, because DispatchAbove takes the front of the highest level
  // without checking that it has one.
  if (r->queued) {
    auto &level = queue_[r->notifyTpl];
    level.erase(std::find(level.begin(), level.end(), r));
    if (level.empty()) queue_.erase(r->notifyTpl);
  }
  r->live = false;
  r->queued = false;
  r->signalled = false;
  return EFI_SUCCESS;
}

void SimEvents::SignalOne(Record &record) {
  // Signalling an event that is still signalled adds nothing, so two signals before the dispatch
  // give one notification.
  if (record.signalled) return;
  record.signalled = true;
  if ((record.type & EVT_NOTIFY_SIGNAL) != 0) {
    record.queued = true;
    queue_[record.notifyTpl].push_back(&record);
  }
}

EFI_STATUS SimEvents::Signal(EFI_EVENT event) {
  Record *r = Find(event);
  if (r == nullptr) return EFI_INVALID_PARAMETER;
  if (r->group) {
    SignalGroup(*r->group);
  } else {
    SignalOne(*r);
    DispatchAbove(tpl_);
  }
  return EFI_SUCCESS;
}

void SimEvents::SignalGroup(const EFI_GUID &group) {
  // Members are queued in creation order; a member created by a notify function that runs
  // during the dispatch below is not part of this signal.
  const size_t count = records_.size();
  for (size_t i = 0; i < count; ++i) {
    Record &r = *records_[i];
    if (r.live && r.group && SameGuid(*r.group, group)) SignalOne(r);
  }
  DispatchAbove(tpl_);
}

void SimEvents::DispatchAbove(EFI_TPL level) {
  // The queue is looked up afresh on each pass, because the notify function may signal, close or
  // create events. With level 4 and entries at 8 and 16, the one at 16 runs first, then the one at
  // 8; an entry at 4 would stay queued.
  while (!queue_.empty()) {
    auto highest = std::prev(queue_.end());
    if (highest->first <= level) break;
    const EFI_TPL notifyTpl = highest->first;
    Record *r = highest->second.front();
    highest->second.pop_front();
    if (highest->second.empty()) queue_.erase(highest);
    // Both flags are cleared before the call, so the function can signal its own event again and
    // have it queued anew.
    r->queued = false;
    r->signalled = false;
    tpl_ = notifyTpl;
    ++notificationsRun_;
    r->notifyFunction(r, r->notifyContext);
  }
  tpl_ = level;
}

EFI_TPL SimEvents::RaiseTpl(EFI_TPL newTpl) {
  const EFI_TPL old = tpl_;
  // A wrong level is counted but still applied.
  if (newTpl < old || newTpl > TPL_HIGH_LEVEL) ++tplViolations_;
  tpl_ = newTpl;
  return old;
}

void SimEvents::RestoreTpl(EFI_TPL oldTpl) {
  if (oldTpl > tpl_) ++tplViolations_;
  DispatchAbove(oldTpl);
}

bool SimEvents::IsEvent(EFI_EVENT event) const { return Find(event) != nullptr; }

std::optional<SimEvents::Info> SimEvents::Describe(EFI_EVENT event) const {
  const Record *r = Find(event);
  if (r == nullptr) return std::nullopt;
  return Info{r->type, r->notifyTpl, r->notifyFunction, r->notifyContext, r->group, r->signalled};
}

size_t SimEvents::LiveEvents() const {
  return static_cast<size_t>(std::count_if(records_.begin(), records_.end(), [](const auto &r) { return r->live; }));
}

size_t SimEvents::GroupSize(const EFI_GUID &group) const {
  return static_cast<size_t>(std::count_if(records_.begin(), records_.end(), [&](const auto &r) {
    return r->live && r->group && SameGuid(*r->group, group);
  }));
}

size_t SimEvents::PendingNotifications() const {
  size_t count = 0;
  for (const auto &level : queue_) count += level.second.size();
  return count;
}
