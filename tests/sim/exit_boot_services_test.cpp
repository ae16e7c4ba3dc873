// ExitBootServices and GetMemoryMap of the simulated platform: the exit-boot-services group runs
// at its TPLs while the boot services still work, then every boot service becomes a trap that
// reports a failure.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/platform_services.h"
#include "sim/sim_platform.h"

namespace {

// No test here installs this protocol, so a working LocateProtocol answers EFI_NOT_FOUND while a
// trapped one answers EFI_UNSUPPORTED. The two statuses tell a live table from a dead one.
constexpr EFI_GUID kSomeProtocol = {0x3C3C3C3C, 0x0001, 0x0002, {4, 4, 4, 4, 4, 4, 4, 4}};
constexpr EFI_GUID kExitGroup = SimEvents::kExitBootServicesGroup;

// The three vectors grow together, one entry per notification, so the same index in each describes
// the same call.
struct Seen {
  std::vector<std::string> order;
  std::vector<bool> bootServicesThere;
  std::vector<EFI_STATUS> locate;
};
// Holds only borrowed pointers. The Seen and the Context itself are locals of a test and have to
// outlive the exit call that runs the notification.
struct Context {
  Seen *seen;
  const char *name;
};

// Records the state of the platform from inside a notification. The checks are made later by the
// test body, because the state of interest is gone once the exit call returns.
VOID EFIAPI Observe(EFI_EVENT, VOID *context) {
  auto *c = static_cast<Context *>(context);
  c->seen->order.push_back(c->name);
  c->seen->bootServicesThere.push_back(gST->BootServices != nullptr);
  EFI_GUID guid = kSomeProtocol;
  VOID *interface = nullptr;
  c->seen->locate.push_back(gBS->LocateProtocol(&guid, nullptr, &interface));
}

// A platform whose failures are collected instead of aborting.
struct Platform {
  // The hook captures this, so a Platform has to stay at the address where it was constructed.
  Platform() {
    platform.SetFailureHook([this](const std::string &message) { failures.push_back(message); });
  }
  SimPlatform platform;
  std::vector<std::string> failures;
};

TEST(ExitBootServicesTest, SignalsTheGroupAtItsTplsWhileBootServicesStillWork) {
  Platform p;
  Seen seen;
  Context callback{&seen, "callback type"}, notify{&seen, "notify group"}, virt{&seen, "address change"},
      later{&seen, "callback group"};
  EFI_EVENT e = nullptr;
  // Creation order differs from the expected order on purpose. TPL_NOTIFY is above TPL_CALLBACK,
  // so the second event runs first, and the two callback-level events follow in the order they
  // were created, whether they joined by event type or by group GUID. The address-change event
  // must stay silent. The handle e is overwritten each time because no event is closed.
  ASSERT_EQ(gBS->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, Observe, &callback, &e), EFI_SUCCESS);
  ASSERT_EQ(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Observe, &notify, &kExitGroup, &e), EFI_SUCCESS);
  ASSERT_EQ(gBS->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, Observe, &virt, &e), EFI_SUCCESS);
  ASSERT_EQ(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Observe, &later, &kExitGroup, &e), EFI_SUCCESS);

  EXPECT_EQ(p.platform.LoaderExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(seen.order, (std::vector<std::string>{"notify group", "callback type", "callback group"}));
  EXPECT_EQ(seen.bootServicesThere, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(seen.locate, (std::vector<EFI_STATUS>{EFI_NOT_FOUND, EFI_NOT_FOUND, EFI_NOT_FOUND}));
  EXPECT_TRUE(p.failures.empty());

  EXPECT_TRUE(p.platform.ExitedBootServices());
  // The system table loses its pointer, but gBS still points at the same table, whose slots have
  // become traps. Code that kept its own copy therefore gets a reported failure instead of a null
  // dereference.
  EXPECT_EQ(gST->BootServices, nullptr);
  EXPECT_EQ(gBS, p.platform.BootServices()) << "the driver's own copy is left alone";
  EXPECT_EQ(gRT, gST->RuntimeServices);
  EXPECT_EQ(p.platform.LoaderExitBootServices(), EFI_UNSUPPORTED) << "the loader finds no boot services";
}

// Every slot after the header, as raw pointers.
std::vector<VOID *> Slots(const EFI_BOOT_SERVICES &table) {
  // The table after its header is treated as a plain array of pointer-sized slots. Copying the
  // bytes avoids naming each member, so typed and untyped slots are compared alike.
  std::vector<VOID *> slots((sizeof table - sizeof table.Hdr) / sizeof(VOID *));
  std::memcpy(slots.data(), reinterpret_cast<const UINT8 *>(&table) + sizeof table.Hdr, slots.size() * sizeof(VOID *));
  return slots;
}

TEST(ExitBootServicesTest, EveryBootServiceIsATrapAfterwards) {
  Platform p;
  // This has to be a copy taken before the exit: the slots are replaced in place, so a reference
  // to the table would compare it with itself.
  const std::vector<VOID *> before = Slots(*gBS);
  ASSERT_EQ(p.platform.LoaderExitBootServices(), EFI_SUCCESS);
  const std::vector<VOID *> after = Slots(*gBS);
  ASSERT_EQ(after.size(), 44u);
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_NE(after[i], nullptr) << "slot " << i;
    EXPECT_NE(after[i], before[i]) << "slot " << i;
  }

  EFI_GUID guid = kSomeProtocol;
  EFI_HANDLE handle = nullptr;
  EFI_EVENT event = nullptr;
  VOID *pointer = nullptr;
  EFI_PHYSICAL_ADDRESS address = 0;
  UINTN size = 0;
  UINTN key = 0;
  UINT32 version = 0;
  struct Case {
    const char *service;
    std::function<EFI_STATUS()> call;
  };
  // Each entry calls a slot through its real signature. The arguments are mostly zero or null,
  // because the trap is expected to answer before any of them matters. The lambdas capture the
  // locals above by reference and so can only run inside this test.
  const std::vector<Case> typed = {
      {"RaiseTPL", [&] { return gBS->RaiseTPL(TPL_NOTIFY); }},
      {"RestoreTPL",
       [&] {
         // RestoreTPL returns nothing, so the lambda supplies the expected status itself and only
         // the failure message proves that the trap ran.
         gBS->RestoreTPL(TPL_APPLICATION);
         return EFI_UNSUPPORTED;
       }},
      {"AllocatePages", [&] { return gBS->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &address); }},
      {"FreePages", [&] { return gBS->FreePages(address, 1); }},
      {"GetMemoryMap", [&] { return gBS->GetMemoryMap(&size, nullptr, &key, &size, &version); }},
      {"AllocatePool", [&] { return gBS->AllocatePool(EfiRuntimeServicesData, 8, &pointer); }},
      {"FreePool", [&] { return gBS->FreePool(pointer); }},
      {"CreateEvent", [&] { return gBS->CreateEvent(0, 0, nullptr, nullptr, &event); }},
      {"SignalEvent", [&] { return gBS->SignalEvent(event); }},
      {"CloseEvent", [&] { return gBS->CloseEvent(event); }},
      {"InstallProtocolInterface",
       [&] { return gBS->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, nullptr); }},
      {"HandleProtocol", [&] { return gBS->HandleProtocol(gImageHandle, &guid, &pointer); }},
      {"RegisterProtocolNotify", [&] { return gBS->RegisterProtocolNotify(&guid, event, &pointer); }},
      {"ExitBootServices", [&] { return gBS->ExitBootServices(gImageHandle, key); }},
      {"LocateHandleBuffer",
       [&] {
         EFI_HANDLE *buffer = nullptr;
         return gBS->LocateHandleBuffer(ByProtocol, &guid, nullptr, &size, &buffer);
       }},
      {"LocateProtocol", [&] { return gBS->LocateProtocol(&guid, nullptr, &pointer); }},
      {"InstallMultipleProtocolInterfaces",
       [&] { return gBS->InstallMultipleProtocolInterfaces(&handle, &guid, nullptr, nullptr); }},
      {"CreateEventEx", [&] { return gBS->CreateEventEx(0, 0, nullptr, nullptr, &guid, &event); }},
  };
  for (const Case &c : typed) {
    SCOPED_TRACE(c.service);
    // Emptied for each service, so that exactly one message, at index 0, belongs to the call
    // below.
    p.failures.clear();
    EXPECT_EQ(c.call(), EFI_UNSUPPORTED);
    ASSERT_EQ(p.failures.size(), 1u);
    EXPECT_EQ(p.failures[0], std::string("boot service ") + c.service + " called after ExitBootServices");
  }

  // The slots this table leaves untyped are called the only way a caller can: cast.
  std::vector<std::string> untyped;
  p.failures.clear();
// The type test lets one list hold slots that may or may not be typed: a slot with a real
// signature is skipped here. Outside a template the discarded branch is still compiled, and the
// cast is valid for both a VOID * and a function pointer. The names actually called are collected,
// so the counts below adapt to the table.
#define CALL_IF_UNTYPED(slot)                                                          \
  if constexpr (std::is_same_v<decltype(gBS->slot), VOID *>) {                         \
    untyped.push_back(#slot);                                                          \
    EXPECT_EQ(reinterpret_cast<EFI_STATUS(EFIAPI *)()>(gBS->slot)(), EFI_UNSUPPORTED); \
  }
  CALL_IF_UNTYPED(SetTimer)
  CALL_IF_UNTYPED(WaitForEvent)
  CALL_IF_UNTYPED(CheckEvent)
  CALL_IF_UNTYPED(UninstallProtocolInterface)
  CALL_IF_UNTYPED(LocateHandle)
  CALL_IF_UNTYPED(InstallConfigurationTable)
  CALL_IF_UNTYPED(GetNextMonotonicCount)
  CALL_IF_UNTYPED(Stall)
  CALL_IF_UNTYPED(OpenProtocol)
  CALL_IF_UNTYPED(CalculateCrc32)
  CALL_IF_UNTYPED(CopyMem)
#undef CALL_IF_UNTYPED
  ASSERT_EQ(p.failures.size(), untyped.size());
  // Messages arrive in call order, so message i belongs to name i.
  for (size_t i = 0; i < untyped.size(); ++i) {
    EXPECT_NE(p.failures[i].find(untyped[i]), std::string::npos) << p.failures[i];
  }
  // Failures() is a running total that the clear() calls on the local list do not touch, so it has
  // to equal all trapped calls of both groups.
  EXPECT_EQ(p.platform.Failures(), typed.size() + untyped.size());
}

TEST(ExitBootServicesTest, AWrongKeyLeavesTheBootServicesAndSignalsOnlyOnce) {
  Platform p;
  Seen seen;
  Context context{&seen, "exit"};
  EFI_EVENT e = nullptr;
  ASSERT_EQ(gBS->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, Observe, &context, &e), EFI_SUCCESS);
  // Read after the event exists and before the pool allocation below, which makes it valid for the
  // first exit call and stale for the second.
  const UINTN key = p.platform.Memory().MapKey();
  // The address of a local serves as an image handle the platform cannot know.
  int notAHandle = 0;

  EXPECT_EQ(gBS->ExitBootServices(&notAHandle, key), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(seen.order.empty()) << "an unknown image handle is refused before anything happens";

  VOID *buffer = nullptr;
  ASSERT_EQ(gBS->AllocatePool(EfiBootServicesData, 16, &buffer), EFI_SUCCESS);  // the map changes
  // The stale key is refused only after the group has been signalled, which is why one
  // notification is already recorded although the exit failed. A loader is expected to fetch a new
  // map and try again.
  EXPECT_EQ(gBS->ExitBootServices(gImageHandle, key), EFI_INVALID_PARAMETER);
  EXPECT_EQ(seen.order.size(), 1u);
  EXPECT_FALSE(p.platform.ExitedBootServices());
  EXPECT_EQ(gST->BootServices, gBS);
  EXPECT_EQ(gBS->FreePool(buffer), EFI_SUCCESS) << "memory services still work for the loader";

  // The FreePool above changed the map once more, so this attempt succeeds only with a key newer
  // than both earlier states.
  EXPECT_EQ(p.platform.LoaderExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(seen.order.size(), 1u) << "the group is not signalled again";
  EXPECT_TRUE(p.failures.empty());
}

// One memory service to call from a notification. The argument is a live pool buffer that only the
// FreePool case uses.
struct MemoryCase {
  const char *service;
  std::function<EFI_STATUS(VOID *earlier)> call;
};
// Carries the case into the notification and its status back out, since an event callback returns
// nothing.
struct MemoryCall {
  const MemoryCase *c;
  VOID *earlier;
  EFI_STATUS status;
};
VOID EFIAPI CallMemoryService(EFI_EVENT, VOID *context) {
  auto *call = static_cast<MemoryCall *>(context);
  call->status = call->c->call(call->earlier);
}

TEST(ExitBootServicesTest, MemoryServicesFromAnExitNotificationAreFailures) {
  using Case = MemoryCase;
  // The refusal has to come from where the call is made, not from its arguments: FreePages of
  // address 0 would otherwise answer EFI_NOT_FOUND, and the other three calls would succeed.
  const Case cases[] = {
      {"AllocatePages",
       [](VOID *) {
         EFI_PHYSICAL_ADDRESS a = 0;
         return gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &a);
       }},
      {"FreePages", [](VOID *) { return gBS->FreePages(0, 1); }},
      {"AllocatePool",
       [](VOID *) {
         VOID *b = nullptr;
         return gBS->AllocatePool(EfiBootServicesData, 8, &b);
       }},
      {"FreePool", [](VOID *earlier) { return gBS->FreePool(earlier); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.service);
    Platform p;
    VOID *earlier = nullptr;
    // Allocated before the exit starts, so FreePool gets a buffer it could really free, which
    // would change the map and spoil the loader's key.
    ASSERT_EQ(gBS->AllocatePool(EfiBootServicesData, 8, &earlier), EFI_SUCCESS);
    // The status starts as EFI_SUCCESS, so a notification that never runs fails the check for
    // EFI_UNSUPPORTED.
    MemoryCall call{&c, earlier, EFI_SUCCESS};
    EFI_EVENT e = nullptr;
    ASSERT_EQ(gBS->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, CallMemoryService, &call, &e), EFI_SUCCESS);
    EXPECT_EQ(p.platform.LoaderExitBootServices(), EFI_SUCCESS) << "the refused call left the map as it was";
    EXPECT_EQ(call.status, EFI_UNSUPPORTED);
    ASSERT_EQ(p.failures.size(), 1u);
    EXPECT_EQ(p.failures[0],
              std::string("boot service ") + c.service + " called from an exit-boot-services notification");
  }
}

TEST(ExitBootServicesTest, GetMemoryMapDescribesTheRuntimeBlocks) {
  // No failure hook is set here, so an unexpected platform failure aborts instead of being
  // collected.
  SimPlatform platform;
  UINTN size = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  ASSERT_EQ(gBS->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(descriptorSize, SimPlatform::kDescriptorSize);
  // The stride is larger than the structure, so code that indexes the map as an array of
  // EFI_MEMORY_DESCRIPTOR would read wrong entries.
  EXPECT_GT(descriptorSize, sizeof(EFI_MEMORY_DESCRIPTOR));
  EXPECT_EQ(version, EFI_MEMORY_DESCRIPTOR_VERSION);
  const UINTN firmwareOnly = size;
  ASSERT_GT(firmwareOnly, 0u) << "the firmware's own tables are runtime memory";

  EFI_PHYSICAL_ADDRESS pages = 0, bootPages = 0;
  VOID *pool = nullptr;
  ASSERT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiRuntimeServicesCode, 3, &pages), EFI_SUCCESS);
  ASSERT_EQ(gBS->AllocatePool(EfiRuntimeServicesData, 5000, &pool), EFI_SUCCESS);
  ASSERT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &bootPages), EFI_SUCCESS);

  size = 0;
  ASSERT_EQ(gBS->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, firmwareOnly + 2 * descriptorSize) << "boot-time memory is not described";
  // One descriptor more than needed, so that the size passed in, which is the capacity, differs
  // from the size returned, which is the bytes used.
  std::vector<UINT8> map(size + descriptorSize);
  UINTN given = map.size();
  ASSERT_EQ(
      gBS->GetMemoryMap(&given, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), &key, &descriptorSize, &version),
      EFI_SUCCESS);
  EXPECT_EQ(given, size);
  EXPECT_EQ(key, platform.Memory().MapKey());

  auto at = [&](size_t i) {
    // Copied out of the byte buffer at a multiple of the reported descriptor size, which also
    // avoids any alignment demand on the buffer.
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, &map[i * descriptorSize], sizeof d);
    return d;
  };
  const size_t count = size / descriptorSize;
  // The two runtime blocks allocated above are expected last, in allocation order, behind the
  // firmware's own entries.
  const EFI_MEMORY_DESCRIPTOR code = at(count - 2), data = at(count - 1);
  EXPECT_EQ(code.Type, static_cast<UINT32>(EfiRuntimeServicesCode));
  EXPECT_EQ(code.PhysicalStart, pages);
  EXPECT_EQ(code.NumberOfPages, 3u);
  EXPECT_EQ(data.Type, static_cast<UINT32>(EfiRuntimeServicesData));
  EXPECT_EQ(data.NumberOfPages, 2u) << "5000 bytes of pool take two pages";
  // Two pages are 8192 bytes, so the 5000-byte buffer starts 8192 - 5000 = 3192 bytes into the
  // first page. Its end, not its start, falls on a page boundary.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(pool) + 5000, data.PhysicalStart + data.NumberOfPages * EFI_PAGE_SIZE)
      << "the pool buffer ends where its pages end";
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(at(i).Attribute, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB);
    EXPECT_EQ(VirtualOf(reinterpret_cast<VOID *>(at(i).PhysicalStart)), reinterpret_cast<VOID *>(at(i).VirtualStart));
  }

  // The key follows every change of the map and nothing else.
  const UINTN first = platform.Memory().MapKey();
  // The block has one page, so a request to free two does not match it and is refused as a whole.
  EXPECT_EQ(gBS->FreePages(bootPages, 2), EFI_NOT_FOUND);
  EXPECT_EQ(platform.Memory().MapKey(), first) << "a refused free changes nothing";
  EXPECT_EQ(gBS->FreePages(bootPages, 1), EFI_SUCCESS);
  // Boot-time memory moves the key even though the map does not list it.
  EXPECT_NE(platform.Memory().MapKey(), first);

  // Room for one descriptor where at least three are needed: one or more from the firmware and the
  // two added here. The required size is still reported.
  UINTN tooSmall = descriptorSize;
  EXPECT_EQ(gBS->GetMemoryMap(&tooSmall, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), &key, &descriptorSize,
                              &version),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(tooSmall, size);
  EXPECT_EQ(gBS->GetMemoryMap(nullptr, nullptr, &key, &descriptorSize, &version), EFI_INVALID_PARAMETER);
  // A null map is an error only when the size claims there is room. With size 0, as in the calls
  // above, it is the normal way to ask for the size.
  given = map.size();
  EXPECT_EQ(gBS->GetMemoryMap(&given, nullptr, &key, &descriptorSize, &version), EFI_INVALID_PARAMETER);
}

}  // namespace
