// The protocol database of the simulated boot services beyond single installations: protocol
// notifications with their registration keys, and InstallMultipleProtocolInterfaces.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "platform/platform_services.h"
#include "sim/sim_platform.h"

namespace {

// The three GUIDs share their first eight bytes and differ only in the last eight, so a lookup
// that compared less than the whole GUID would mix them up.
constexpr EFI_GUID kWatched = {0x7A7A7A7A, 0x0001, 0x0002, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr EFI_GUID kOther = {0x7A7A7A7A, 0x0001, 0x0002, {2, 2, 2, 2, 2, 2, 2, 2}};
constexpr EFI_GUID kThird = {0x7A7A7A7A, 0x0001, 0x0002, {3, 3, 3, 3, 3, 3, 3, 3}};

// A notification as a driver writes one: it drains its registration key.
struct Watcher {
  EFI_GUID protocol;
  VOID *registration = nullptr;
  EFI_EVENT event = nullptr;
  int runs = 0;
  std::vector<VOID *> found;        // interfaces, in the order the key returned them
  std::vector<size_t> othersAtRun;  // installations of kOther in place when each run started

  // Static, since an event takes a plain function; the watcher itself comes in as the context.
  static VOID EFIAPI Notify(EFI_EVENT, VOID *context) {
    auto *w = static_cast<Watcher *>(context);
    ++w->runs;
    w->othersAtRun.push_back(SimPlatform::Current()->Protocols().CountInstalled(kOther));
    VOID *interface = nullptr;
    // Each success moves the key on by one installation, so a single run picks up all that are
    // waiting. The status ends the loop, not the pointer: an installation with a null interface is
    // a success too.
    while (gBS->LocateProtocol(&w->protocol, w->registration, &interface) == EFI_SUCCESS) {
      w->found.push_back(interface);
    }
    EXPECT_EQ(interface, nullptr) << "the failed call clears the interface";
  }

  // The event keeps this object's address as its context, so a watcher must stay where it was
  // built and outlive the last signal of its event. gBS is used here, so the tests construct their
  // SimPlatform first.
  explicit Watcher(const EFI_GUID &guid) : protocol(guid) {
    // TPL_CALLBACK lets a caller hold Notify back by raising the TPL to that level or above.
    EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, this, &event), EFI_SUCCESS);
    EXPECT_EQ(gBS->RegisterProtocolNotify(&protocol, event, &registration), EFI_SUCCESS);
    EXPECT_NE(registration, nullptr);
  }
};

// A null *handle asks for a new handle. The copy supplies the non-const GUID the service takes.
EFI_STATUS Install(EFI_HANDLE *handle, const EFI_GUID &guid, VOID *interface) {
  EFI_GUID copy = guid;
  return gBS->InstallProtocolInterface(handle, &copy, EFI_NATIVE_INTERFACE, interface);
}

TEST(ProtocolNotifyTest, TheKeyReturnsEachLaterInstallationOnceInOrder) {
  SimPlatform platform;
  int before = 0, a = 0, b = 0, c = 0, other = 0;
  platform.InstallProtocol(kWatched, &before);

  Watcher w(kWatched);
  EXPECT_EQ(w.runs, 0) << "registration alone signals nothing";
  EXPECT_EQ(platform.Events().NotificationsRun(), 0u);
  // Starts non-null, so the null check after the failed call proves that the call cleared it.
  VOID *interface = &before;
  EFI_GUID watched = kWatched;
  EXPECT_EQ(gBS->LocateProtocol(&watched, w.registration, &interface), EFI_NOT_FOUND)
      << "an installation before the registration is not reported";
  EXPECT_EQ(interface, nullptr);

  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(Install(&handle, kWatched, &a), EFI_SUCCESS);
  // The TPL is low here, so the notification has already run when the install returns.
  EXPECT_EQ(w.runs, 1);
  EXPECT_EQ(w.found, std::vector<VOID *>{&a});

  // Two installations while the TPL holds the notification back: one run sees both, in order.
  const EFI_TPL old = gBS->RaiseTPL(TPL_NOTIFY);
  platform.InstallProtocol(kWatched, &b);
  // Placed between b and c to show that another protocol neither signals the event nor turns up
  // under the key.
  platform.InstallProtocol(kOther, &other);
  platform.InstallProtocol(kWatched, &c);
  EXPECT_EQ(w.runs, 1);
  gBS->RestoreTPL(old);
  // Two signals while the notification was pending give one run, so the count goes from 1 to 2 and
  // not to 3.
  EXPECT_EQ(w.runs, 2);
  EXPECT_EQ(w.found, (std::vector<VOID *>{&a, &b, &c}));

  // Without a key the first interface ever installed still answers.
  ASSERT_EQ(gBS->LocateProtocol(&watched, nullptr, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &before);
}

TEST(ProtocolNotifyTest, LocateHandleBufferByRegisterNotifySharesTheKeyPosition) {
  SimPlatform platform;
  int a = 0, b = 0, c = 0;
  EFI_EVENT event = nullptr;
  // No notification function, so nothing but the test itself moves the key on.
  ASSERT_EQ(gBS->CreateEvent(0, 0, nullptr, nullptr, &event), EFI_SUCCESS);
  EFI_GUID watched = kWatched;
  VOID *key = nullptr;
  ASSERT_EQ(gBS->RegisterProtocolNotify(&watched, event, &key), EFI_SUCCESS);
  const EFI_HANDLE ha = platform.InstallProtocol(kWatched, &a);
  const EFI_HANDLE hb = platform.InstallProtocol(kWatched, &b);
  const EFI_HANDLE hc = platform.InstallProtocol(kWatched, &c);
  EXPECT_TRUE(platform.Events().Describe(event)->signalled);

  UINTN count = 0;
  EFI_HANDLE *buffer = nullptr;
  // The key alone names the protocol here; the later call passes the GUID as well and behaves the
  // same.
  ASSERT_EQ(gBS->LocateHandleBuffer(ByRegisterNotify, nullptr, key, &count, &buffer), EFI_SUCCESS);
  ASSERT_EQ(count, 1u) << "one handle at a time";
  EXPECT_EQ(buffer[0], ha);
  EXPECT_EQ(gBS->FreePool(buffer), EFI_SUCCESS);

  VOID *interface = nullptr;
  // Both services advance one position: the handle walk took a, this takes b, and the next handle
  // walk gets c.
  ASSERT_EQ(gBS->LocateProtocol(&watched, key, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &b) << "the handle walk moved the key on";

  ASSERT_EQ(gBS->LocateHandleBuffer(ByRegisterNotify, &watched, key, &count, &buffer), EFI_SUCCESS);
  EXPECT_EQ(buffer[0], hc);
  EXPECT_EQ(gBS->FreePool(buffer), EFI_SUCCESS);
  EXPECT_EQ(gBS->LocateHandleBuffer(ByRegisterNotify, nullptr, key, &count, &buffer), EFI_NOT_FOUND);
  // Before the call count was 1 and buffer pointed at freed memory, so these checks show that a
  // failure resets both.
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_TRUE(platform.Memory().AllBootTimeFreed());
  (void)hb;
}

TEST(ProtocolNotifyTest, RegistrationsAreIndependentAndEndWithTheirEvent) {
  SimPlatform platform;
  int a = 0, b = 0;
  Watcher early(kWatched);
  platform.InstallProtocol(kWatched, &a);
  Watcher late(kWatched);
  Watcher elsewhere(kOther);
  platform.InstallProtocol(kWatched, &b);
  EXPECT_EQ(early.found, (std::vector<VOID *>{&a, &b}));
  EXPECT_EQ(late.found, std::vector<VOID *>{&b});
  EXPECT_EQ(elsewhere.runs, 0);

  // One event may serve two registrations.
  EFI_GUID third = kThird;
  VOID *secondKey = nullptr;
  ASSERT_EQ(gBS->RegisterProtocolNotify(&third, early.event, &secondKey), EFI_SUCCESS);
  EXPECT_NE(secondKey, early.registration);
  // early, late and elsewhere hold one registration each, and the second key makes four.
  EXPECT_EQ(platform.Protocols().LiveRegistrations(), 4u);

  ASSERT_EQ(gBS->CloseEvent(early.event), EFI_SUCCESS);
  EXPECT_EQ(platform.Protocols().LiveRegistrations(), 2u) << "both registrations of the event end";
  platform.InstallProtocol(kWatched, &a);
  EXPECT_EQ(early.runs, 2);
  EXPECT_EQ(late.runs, 2);
  EFI_GUID watched = kWatched;
  VOID *interface = nullptr;
  // The installation just above would be waiting under a live key, so this is a dead key and not
  // merely a drained one.
  EXPECT_EQ(gBS->LocateProtocol(&watched, early.registration, &interface), EFI_NOT_FOUND)
      << "a key of a closed event names nothing";
}

TEST(ProtocolNotifyTest, RegisterProtocolNotifyRefusesBadArguments) {
  SimPlatform platform;
  EFI_EVENT event = nullptr, closed = nullptr;
  ASSERT_EQ(gBS->CreateEvent(0, 0, nullptr, nullptr, &event), EFI_SUCCESS);
  ASSERT_EQ(gBS->CreateEvent(0, 0, nullptr, nullptr, &closed), EFI_SUCCESS);
  ASSERT_EQ(gBS->CloseEvent(closed), EFI_SUCCESS);
  EFI_GUID watched = kWatched;
  VOID *key = nullptr;
  // The address of a plain int: non-null, but not something CreateEvent returned.
  int notAnEvent = 0;
  struct Case {
    const char *name;
    EFI_GUID *protocol;
    EFI_EVENT event;
    VOID **registration;
  };
  // Each row has exactly one bad argument, so the refusal can only come from that one.
  const Case cases[] = {
      {"no protocol", nullptr, event, &key},         {"no event", &watched, nullptr, &key},
      {"not an event", &watched, &notAnEvent, &key}, {"closed event", &watched, closed, &key},
      {"no registration", &watched, event, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gBS->RegisterProtocolNotify(c.protocol, c.event, c.registration), EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(platform.Protocols().LiveRegistrations(), 0u);
}

TEST(ProtocolNotifyTest, InstallMultipleInstallsEveryPairBeforeAnyNotification) {
  SimPlatform platform;
  Watcher onWatched(kWatched);
  Watcher onOther(kOther);
  EFI_GUID watched = kWatched, other = kOther, third = kThird;
  int thirdInterface = 0;

  // As the driver announces its architectural protocols: null interfaces on a new handle.
  EFI_HANDLE handle = nullptr;
  // The list is read as pairs of GUID and interface and ends at a null GUID, so of the three nulls
  // only the last one ends it.
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&handle, &watched, nullptr, &other, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_NE(handle, nullptr);
  // An optional holding null is not an empty one: the protocol is on the handle, and its interface
  // is null.
  EXPECT_EQ(platform.Protocols().Find(handle, kWatched), std::optional<VOID *>(nullptr));
  EXPECT_EQ(platform.Protocols().Find(handle, kOther), std::optional<VOID *>(nullptr));
  EXPECT_EQ(onWatched.runs, 1);
  EXPECT_EQ(onOther.runs, 1);
  EXPECT_EQ(onWatched.found, std::vector<VOID *>{nullptr});
  // Had kWatched been announced as soon as its own pair was in, this would read 0.
  EXPECT_EQ(onWatched.othersAtRun, std::vector<size_t>{1}) << "it ran once the whole call was done";

  // An existing handle gains a third protocol.
  EFI_HANDLE same = handle;
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&same, &third, &thirdInterface, nullptr), EFI_SUCCESS);
  EXPECT_EQ(same, handle);
  EXPECT_EQ(platform.Protocols().Find(handle, kThird), std::optional<VOID *>(&thirdInterface));
  EXPECT_EQ(platform.CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
  EXPECT_EQ(platform.TplViolations(), 0u);
}

TEST(ProtocolNotifyTest, AFailedInstallMultipleTakesEverythingBack) {
  SimPlatform platform;
  int a = 0, b = 0;
  EFI_HANDLE carrier = platform.InstallProtocol(kOther, &a);
  Watcher onWatched(kWatched);
  EFI_GUID watched = kWatched, other = kOther;
  int notAHandle = 0;
  struct Case {
    const char *name;
    EFI_HANDLE start;
    std::function<EFI_STATUS(EFI_HANDLE *)> call;
  };
  // In the first two rows the first pair could go in and the second cannot, so there is something
  // to undo; the last two fail on the handle.
  const Case cases[] = {
      {"the same protocol twice", nullptr,
       [&](EFI_HANDLE *h) { return gBS->InstallMultipleProtocolInterfaces(h, &watched, &a, &watched, &b, nullptr); }},
      {"a protocol the handle already carries", carrier,
       [&](EFI_HANDLE *h) { return gBS->InstallMultipleProtocolInterfaces(h, &watched, &a, &other, &b, nullptr); }},
      {"an unknown handle", &notAHandle,
       [&](EFI_HANDLE *h) { return gBS->InstallMultipleProtocolInterfaces(h, &watched, &a, nullptr); }},
      {"no handle argument", nullptr,
       [&](EFI_HANDLE *) { return gBS->InstallMultipleProtocolInterfaces(nullptr, &watched, &a, nullptr); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EFI_HANDLE handle = c.start;
    EXPECT_EQ(c.call(&handle), EFI_INVALID_PARAMETER);
    // A null start must come back null, so a handle made for the first pair may not leak out to
    // the caller.
    EXPECT_EQ(handle, c.start);
    EXPECT_EQ(platform.Protocols().CountInstalled(kWatched), 0u);
    // The one left is the carrier's, which the rollback must not touch.
    EXPECT_EQ(platform.Protocols().CountInstalled(kOther), 1u);
    EXPECT_TRUE(onWatched.found.empty()) << "a notification that ran found nothing to report";
  }
  EXPECT_EQ(platform.CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
}

}  // namespace
