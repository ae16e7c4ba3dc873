// Events and TPLs of the simulated boot services: the order in which notify functions run, the
// TPL they run at, groups and the event types that stand for groups, and closing.
#include "sim/sim_events.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/platform_services.h"
#include "sim/sim_platform.h"

namespace {

// The two groups differ only in the last eight bytes, so an event joins or runs with the wrong
// group if a comparison stops before the end of the GUID.
constexpr EFI_GUID kCustomGroup = {0x0BADCAFE, 0x1111, 0x2222, {3, 3, 4, 4, 5, 5, 6, 6}};
constexpr EFI_GUID kOtherGroup = {0x0BADCAFE, 0x1111, 0x2222, {9, 9, 9, 9, 9, 9, 9, 9}};

// What the notify functions saw, in the order they ran.
struct Ran {
  std::string name;
  EFI_TPL tpl;
  bool operator==(const Ran &) const = default;
};
// Lets gtest print a failed comparison in readable form, for example outer@8 for a run at
// TPL_CALLBACK.
std::ostream &operator<<(std::ostream &out, const Ran &r) { return out << r.name << "@" << r.tpl; }

struct Log {
  std::vector<Ran> runs;
};

// The context of one recording event.
struct Tag {
  // Borrowed from the fixture; the tags of one test share the same log, which is what makes the
  // order across events visible.
  Log *log;
  std::string name;
  // Signalled from inside the notify function, first run only.
  std::vector<EFI_EVENT> signalInside;
  // Keeps an event that signals itself from going on for ever: the second run is recorded but
  // signals nothing.
  bool signalledInside = false;
};

// The notify function of the recording events. The context must be a Tag that is still alive when
// the event runs. The level is read from the platform at that moment, so the log holds the TPL the
// dispatcher really set and not the one asked for at creation.
VOID EFIAPI Record(EFI_EVENT, VOID *context) {
  auto *tag = static_cast<Tag *>(context);
  tag->log->runs.push_back({tag->name, SimPlatform::Current()->CurrentTpl()});
  if (tag->signalledInside) return;
  // Set before the first signal goes out, because SignalEvent can run other notify functions
  // before it returns.
  tag->signalledInside = true;
  for (EFI_EVENT e : tag->signalInside) EXPECT_EQ(gBS->SignalEvent(e), EFI_SUCCESS);
}

// Gives each test its own platform, whose constructor publishes the gBS table that Make calls
// through, so no events or log entries carry over from one test to the next.
class SimEventsTest : public testing::Test {
 protected:
  // A notify-signal event that records Name; with a group when one is given.
  EFI_EVENT Make(const std::string &name, EFI_TPL tpl, const EFI_GUID *group = nullptr,
                 UINT32 type = EVT_NOTIFY_SIGNAL) {
    // The event keeps the raw pointer as its context. Each tag is allocated on its own so that its
    // address stays the same when the vector grows.
    tags_.push_back(std::make_unique<Tag>(Tag{&log_, name, {}, false}));
    EFI_EVENT event = nullptr;
    // A non-fatal check, since gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_EQ(gBS->CreateEventEx(type, tpl, Record, tags_.back().get(), group, &event), EFI_SUCCESS) << name;
    return event;
  }
  // Tags are numbered in the order of the Make calls; events that a test creates directly through
  // gBS have no tag here.
  Tag &TagOf(size_t i) { return *tags_[i]; }
  // Drops the TPLs, for tests in which only the order and the set of events matter.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const Ran &r : log_.runs) names.push_back(r.name);
    return names;
  }

  SimPlatform platform_;
  Log log_;
  std::vector<std::unique_ptr<Tag>> tags_;
};

// Creation order mixes the levels on purpose, so neither plain creation order nor an arbitrary
// order within a level would give the expected list.
TEST_F(SimEventsTest, GroupMembersRunHighestTplFirstThenInCreationOrder) {
  Make("callback 1", TPL_CALLBACK, &kCustomGroup);
  Make("notify 1", TPL_NOTIFY, &kCustomGroup);
  Make("high", TPL_HIGH_LEVEL, &kCustomGroup);
  Make("callback 2", TPL_CALLBACK, &kCustomGroup);
  Make("notify 2", TPL_NOTIFY, &kCustomGroup);
  Make("not a member", TPL_NOTIFY, &kOtherGroup);

  // Signalled at TPL_APPLICATION, below every member's level, so all five functions have run by
  // the time the call returns and nothing is left pending.
  platform_.Events().SignalGroup(kCustomGroup);
  const std::vector<Ran> expected = {{"high", TPL_HIGH_LEVEL},
                                     {"notify 1", TPL_NOTIFY},
                                     {"notify 2", TPL_NOTIFY},
                                     {"callback 1", TPL_CALLBACK},
                                     {"callback 2", TPL_CALLBACK}};
  EXPECT_EQ(log_.runs, expected);
  EXPECT_EQ(platform_.CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
  EXPECT_EQ(platform_.Events().PendingNotifications(), 0u);
}

TEST_F(SimEventsTest, RaisedTplHoldsNotificationsUntilRestoreLowersIt) {
  EFI_EVENT callback = Make("callback", TPL_CALLBACK);
  EFI_EVENT notify = Make("notify", TPL_NOTIFY);
  // RaiseTPL returns the level it replaces: outer holds TPL_APPLICATION and inner TPL_CALLBACK.
  // The restores below must use them in reverse order.
  const EFI_TPL outer = gBS->RaiseTPL(TPL_CALLBACK);
  const EFI_TPL inner = gBS->RaiseTPL(TPL_NOTIFY);
  // The current level is TPL_NOTIFY and a notification needs a level strictly above it, so both
  // events wait, including the one at TPL_NOTIFY itself.
  EXPECT_EQ(gBS->SignalEvent(callback), EFI_SUCCESS);
  EXPECT_EQ(gBS->SignalEvent(notify), EFI_SUCCESS);
  EXPECT_EQ(gBS->SignalEvent(notify), EFI_SUCCESS) << "a pending event is not queued twice";
  EXPECT_TRUE(log_.runs.empty());
  EXPECT_TRUE(platform_.Events().Describe(notify)->signalled);

  gBS->RestoreTPL(inner);  // back to TPL_CALLBACK: only the TPL_NOTIFY notification may run
  EXPECT_EQ(log_.runs, (std::vector<Ran>{{"notify", TPL_NOTIFY}}));
  EXPECT_FALSE(platform_.Events().Describe(notify)->signalled) << "cleared when its function runs";
  EXPECT_EQ(platform_.CurrentTpl(), static_cast<EFI_TPL>(TPL_CALLBACK));

  // Dropping to TPL_APPLICATION releases the remaining TPL_CALLBACK notification. The notify event
  // appears once in the log although it was signalled twice.
  gBS->RestoreTPL(outer);
  EXPECT_EQ(log_.runs, (std::vector<Ran>{{"notify", TPL_NOTIFY}, {"callback", TPL_CALLBACK}}));
  EXPECT_EQ(platform_.CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
  EXPECT_EQ(platform_.TplViolations(), 0u);
}

TEST_F(SimEventsTest, SignalsFromInsideANotifyFunctionFollowTheTplRules) {
  EFI_EVENT outer = Make("outer", TPL_CALLBACK);
  EFI_EVENT higher = Make("higher", TPL_NOTIFY);
  EFI_EVENT same = Make("same level", TPL_CALLBACK);
  // Outer signals a higher event (runs at once, nested), one at its own level (runs after it
  // returns) and itself (runs once more, since it was no longer signalled while running).
  TagOf(0).signalInside = {same, higher, outer};
  // Outer is recorded at TPL_CALLBACK, then queues same, runs higher nested because TPL_NOTIFY is
  // above the current level, and queues itself behind same. Once it returns, same runs and then
  // outer again; by then its tag is marked, so the chain ends after four runs.
  EXPECT_EQ(gBS->SignalEvent(outer), EFI_SUCCESS);
  const std::vector<Ran> expected = {
      {"outer", TPL_CALLBACK}, {"higher", TPL_NOTIFY}, {"same level", TPL_CALLBACK}, {"outer", TPL_CALLBACK}};
  EXPECT_EQ(log_.runs, expected);
}

// An event type that stands for a group and the GUID of that group must lead to the same member
// list, whichever of the two an event was created with.
TEST_F(SimEventsTest, GroupTypesAndGroupGuidsMeetInOneGroup) {
  // Each group with the members it gets in different ways; signalling one member of a group
  // (or the group itself) runs exactly that group.
  struct Member {
    const char *name;
    UINT32 type;
    const EFI_GUID *group;
  };
  static constexpr EFI_GUID kExit = SimEvents::kExitBootServicesGroup;
  static constexpr EFI_GUID kVirtual = SimEvents::kVirtualAddressChangeGroup;
  static constexpr EFI_GUID kReady = SimEvents::kReadyToBootGroup;
  const Member members[] = {
      {"exit type", EVT_SIGNAL_EXIT_BOOT_SERVICES, nullptr},
      {"exit guid", EVT_NOTIFY_SIGNAL, &kExit},
      {"virtual type", EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, nullptr},
      {"virtual guid", EVT_NOTIFY_SIGNAL, &kVirtual},
      {"ready guid", EVT_NOTIFY_SIGNAL, &kReady},
      {"custom guid", EVT_NOTIFY_SIGNAL, &kCustomGroup},
      {"lone", EVT_NOTIFY_SIGNAL, nullptr},
  };
  std::vector<EFI_EVENT> events;
  // Events keep the index of their row in members, which the cases below rely on: events[5] is the
  // custom member and events[6] the one without a group. All share one TPL, so the expected names
  // are in creation order.
  for (const Member &m : members) events.push_back(Make(m.name, TPL_CALLBACK, m.group, m.type));
  EXPECT_EQ(platform_.Events().GroupSize(kExit), 2u);
  EXPECT_EQ(platform_.Events().GroupSize(kVirtual), 2u);

  struct Case {
    const char *how;
    // A closure, so that a case can signal through one event, through the group, or through the
    // platform's own ready-to-boot call.
    std::function<void()> signal;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"signal the exit type member", [&] { gBS->SignalEvent(events[0]); }, {"exit type", "exit guid"}},
      {"signal the exit guid member", [&] { gBS->SignalEvent(events[1]); }, {"exit type", "exit guid"}},
      {"signal the virtual group", [&] { platform_.Events().SignalGroup(kVirtual); }, {"virtual type", "virtual guid"}},
      {"ready to boot", [&] { platform_.SignalReadyToBoot(); }, {"ready guid"}},
      {"signal the custom member", [&] { gBS->SignalEvent(events[5]); }, {"custom guid"}},
      {"signal the lone event", [&] { gBS->SignalEvent(events[6]); }, {"lone"}},
      {"a group without members", [&] { platform_.Events().SignalGroup(kOtherGroup); }, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.how);
    // The same events serve all the cases, so the log must start empty for each; otherwise earlier
    // runs would be counted again.
    log_.runs.clear();
    c.signal();
    EXPECT_EQ(Names(), c.expected);
  }
}

// Checks which combinations of type, level, function and group are accepted, and that a refused
// call creates no event.
TEST_F(SimEventsTest, CreateEventChecksTypeFunctionAndTpl) {
  EFI_EVENT event = nullptr;
  // Only a valid context to pass along; none of the events made from it is ever signalled, so
  // Record does not run in this test.
  Tag tag{&log_, "x", {}, false};
  static constexpr EFI_GUID kExit = SimEvents::kExitBootServicesGroup;
  struct Case {
    const char *name;
    UINT32 type;
    EFI_TPL tpl;
    EFI_EVENT_NOTIFY function;
    const EFI_GUID *group;
    EFI_STATUS expected;
  };
  // The rows without a function pass TPL 0 and still succeed, so the level is checked only when
  // there is a notification to run. For those the range lies above TPL_APPLICATION and goes up to
  // and including TPL_HIGH_LEVEL. A type that stands for a group already names it, so an explicit
  // group is refused even when it is the same one.
  const Case cases[] = {
      {"plain event without a function", 0, 0, nullptr, nullptr, EFI_SUCCESS},
      {"timer without a function", EVT_TIMER, 0, nullptr, nullptr, EFI_SUCCESS},
      {"timer with a signal function", EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, nullptr, EFI_SUCCESS},
      {"runtime signal event", EVT_RUNTIME | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Record, nullptr, EFI_SUCCESS},
      {"wait event", EVT_NOTIFY_WAIT, TPL_CALLBACK, Record, nullptr, EFI_SUCCESS},
      {"notify at the highest level", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, Record, nullptr, EFI_SUCCESS},
      {"plain member of a group", 0, 0, nullptr, &kCustomGroup, EFI_SUCCESS},
      {"wait and signal at once", EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, nullptr,
       EFI_INVALID_PARAMETER},
      {"unknown type bit", EVT_NOTIFY_SIGNAL | 0x00001000u, TPL_CALLBACK, Record, nullptr, EFI_INVALID_PARAMETER},
      {"exit type with a timer", EVT_SIGNAL_EXIT_BOOT_SERVICES | EVT_TIMER, TPL_CALLBACK, Record, nullptr,
       EFI_INVALID_PARAMETER},
      {"exit type with a group", EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, Record, &kExit, EFI_INVALID_PARAMETER},
      {"address change type with a group", EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_CALLBACK, Record, &kCustomGroup,
       EFI_INVALID_PARAMETER},
      {"signal without a function", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, nullptr, EFI_INVALID_PARAMETER},
      {"exit type without a function", EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, nullptr, nullptr,
       EFI_INVALID_PARAMETER},
      {"notify at the application level", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, Record, nullptr, EFI_INVALID_PARAMETER},
      {"notify above the highest level", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL + 1, Record, nullptr, EFI_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, because accepted events are not closed and the CreateEvent call
    // below adds one more after the count has been compared.
    const size_t before = platform_.Events().LiveEvents();
    event = nullptr;
    EXPECT_EQ(gBS->CreateEventEx(c.type, c.tpl, c.function, &tag, c.group, &event), c.expected);
    EXPECT_EQ(platform_.Events().LiveEvents(), before + (c.expected == EFI_SUCCESS ? 1 : 0));
    if (c.group == nullptr) {
      // CreateEvent is the same call without a group.
      EFI_EVENT plain = nullptr;
      EXPECT_EQ(gBS->CreateEvent(c.type, c.tpl, c.function, &tag, &plain), c.expected);
    }
  }
  // Without a place to store the new event both calls are refused, though the other arguments are
  // valid.
  EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, &tag, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, &tag, &kCustomGroup, nullptr),
            EFI_INVALID_PARAMETER);
}

TEST_F(SimEventsTest, AnEventWithoutNotificationIsOnlyMarkedSignalled) {
  EFI_EVENT plain = nullptr;
  ASSERT_EQ(gBS->CreateEventEx(0, 0, nullptr, nullptr, &kCustomGroup, &plain), EFI_SUCCESS);
  EFI_EVENT member = Make("member", TPL_CALLBACK, &kCustomGroup);
  // Signalling one member signals the whole group, so the second event runs too. The plain event
  // has no function whose start would clear its flag, which is why it alone stays signalled.
  EXPECT_EQ(gBS->SignalEvent(plain), EFI_SUCCESS);
  EXPECT_TRUE(platform_.Events().Describe(plain)->signalled);
  EXPECT_FALSE(platform_.Events().Describe(member)->signalled) << "its notification ran and cleared it";
  EXPECT_EQ(Names(), std::vector<std::string>{"member"});
  EXPECT_EQ(platform_.Events().NotificationsRun(), 1u);
}

TEST_F(SimEventsTest, ClosingCancelsThePendingNotificationAndLeavesTheGroup) {
  EFI_EVENT first = Make("first", TPL_CALLBACK, &kCustomGroup);
  Make("second", TPL_CALLBACK, &kCustomGroup);
  // Raised to TPL_NOTIFY so that both TPL_CALLBACK notifications are queued and one can be closed
  // while it is still pending.
  const EFI_TPL old = gBS->RaiseTPL(TPL_NOTIFY);
  platform_.Events().SignalGroup(kCustomGroup);
  EXPECT_EQ(platform_.Events().PendingNotifications(), 2u);
  EXPECT_EQ(gBS->CloseEvent(first), EFI_SUCCESS);
  EXPECT_EQ(platform_.Events().PendingNotifications(), 1u);
  gBS->RestoreTPL(old);
  EXPECT_EQ(Names(), std::vector<std::string>{"second"});

  log_.runs.clear();
  // A second signal shows that the closed event has also left its group, not just lost the one
  // notification that was waiting.
  platform_.Events().SignalGroup(kCustomGroup);
  EXPECT_EQ(Names(), std::vector<std::string>{"second"});
  EXPECT_EQ(platform_.Events().GroupSize(kCustomGroup), 1u);

  int notAnEvent = 0;
  // An event that was closed, the address of something that never was an event, and null: each is
  // refused by both calls.
  for (EFI_EVENT bad : {first, static_cast<EFI_EVENT>(&notAnEvent), static_cast<EFI_EVENT>(nullptr)}) {
    EXPECT_EQ(gBS->CloseEvent(bad), EFI_INVALID_PARAMETER);
    EXPECT_EQ(gBS->SignalEvent(bad), EFI_INVALID_PARAMETER);
  }
}

// Counts its runs in the int given as context, then closes the event whose notification is still
// running.
VOID EFIAPI CloseSelf(EFI_EVENT event, VOID *context) {
  ++*static_cast<int *>(context);
  EXPECT_EQ(gBS->CloseEvent(event), EFI_SUCCESS);
}

TEST_F(SimEventsTest, ANotifyFunctionMayCloseItsOwnEvent) {
  int runs = 0;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CloseSelf, &runs, &kCustomGroup, &event), EFI_SUCCESS);
  // Created second at the same level, so it runs right after the first event has gone and shows
  // that the dispatch carries on past a member that vanished.
  Make("after", TPL_CALLBACK, &kCustomGroup);
  platform_.Events().SignalGroup(kCustomGroup);
  // The second signal finds only the surviving member: runs stays at 1 while the other event is
  // recorded twice.
  platform_.Events().SignalGroup(kCustomGroup);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(platform_.Events().IsEvent(event));
  EXPECT_EQ(Names(), (std::vector<std::string>{"after", "after"}));
}

}  // namespace
