// SetVirtualAddressMap and ConvertPointer of the simulated platform: runtime memory really moves,
// the old addresses become inaccessible, boot-time memory stays where it is, and a test drives a
// whole boot from the driver's entry to runtime calls at virtual addresses.
//
// Old addresses are checked through the process's list of mappings, never by touching them.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "platform/platform_services.h"
#include "sim/sim_platform.h"

namespace {

bool Accessible(const void *address, size_t size = 1) { return SimMemory::IsAccessible(address, size); }

// A platform whose failures are collected instead of aborting.
struct Platform {
  Platform() {
    platform.SetFailureHook([this](const std::string &message) { failures.push_back(message); });
  }
  SimPlatform platform;
  std::vector<std::string> failures;
};

// Needs a living platform behind gBS. The fill is written through the physical address, so this
// works only before the address map is set. A failed allocation is reported with EXPECT because
// ASSERT cannot be used in a function that returns a value.
VOID *Pages(EFI_MEMORY_TYPE type, UINTN pages, UINT8 fill) {
  EFI_PHYSICAL_ADDRESS address = 0;
  EXPECT_EQ(gBS->AllocatePages(AllocateAnyPages, type, pages, &address), EFI_SUCCESS);
  auto *p = reinterpret_cast<VOID *>(address);
  std::memset(p, fill, pages * EFI_PAGE_SIZE);
  return p;
}

VOID *Pool(EFI_MEMORY_TYPE type, UINTN size, UINT8 fill) {
  VOID *buffer = nullptr;
  EXPECT_EQ(gBS->AllocatePool(type, size, &buffer), EFI_SUCCESS);
  std::memset(buffer, fill, size);
  return buffer;
}

bool Filled(const VOID *p, size_t size, UINT8 fill) {
  const auto *bytes = static_cast<const UINT8 *>(p);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != fill) return false;
  }
  return true;
}

VOID EFIAPI CountRun(EFI_EVENT, VOID *context) { ++*static_cast<int *>(context); }

TEST(VirtualAddressMapTest, RefusesTheMapBeforeExitBootServicesAndAnyBadMap) {
  Platform p;
  int runs = 0;
  EFI_EVENT e = nullptr;
  // The counter proves that a refused map signals nobody: it stays 0 through all the cases and
  // becomes 1 with the one map that is accepted.
  ASSERT_EQ(gBS->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, CountRun, &runs, &e), EFI_SUCCESS);
  VOID *block = Pages(EfiRuntimeServicesData, 2, 0x11);
  EXPECT_EQ(p.platform.LoaderSetVirtualAddressMap(), EFI_UNSUPPORTED) << "boot services still run";
  ASSERT_EQ(p.platform.LoaderExitBootServices(), EFI_SUCCESS);

  // The edited maps below are copies of this one with a single change. They change m[1], and
  // setting its NumberOfPages to 1 makes a different map only while that range has more than one
  // page, as the two-page block has.
  const std::vector<EFI_MEMORY_DESCRIPTOR> good = p.platform.Memory().RuntimeMemoryMap();
  ASSERT_EQ(good.size(), 2u) << "the firmware's tables and the block";
  auto changed = [&](auto edit) {
    std::vector<EFI_MEMORY_DESCRIPTOR> map = good;
    edit(map);
    return map;
  };
  EFI_MEMORY_DESCRIPTOR bootTime{};
  bootTime.Type = EfiBootServicesData;
  bootTime.PhysicalStart = 0x1000;
  bootTime.NumberOfPages = 4;
  bootTime.Attribute = EFI_MEMORY_WB;
  struct Case {
    const char *name;
    std::vector<EFI_MEMORY_DESCRIPTOR> map;
    UINTN size;
    UINTN descriptorSize;
    UINT32 version;
    EFI_STATUS expected;
  };
  const UINTN d = sizeof(EFI_MEMORY_DESCRIPTOR);
  // One thing is wrong in each row. With the usual 40-byte descriptor, the smaller size is 32 and
  // its map size 64, a whole number of them, so only the descriptor size can be refused; 79 bytes
  // is no multiple of 40; and the row without a map still claims one descriptor. A missing range
  // gives EFI_NO_MAPPING, while one that matches no known start and length gives EFI_NOT_FOUND.
  const Case cases[] = {
      {"another descriptor version", good, 2 * d, d, 2, EFI_INVALID_PARAMETER},
      {"descriptors smaller than the structure", good, 2 * (d - 8), d - 8, 1, EFI_INVALID_PARAMETER},
      {"a size that is not a whole number of descriptors", good, 2 * d - 1, d, 1, EFI_INVALID_PARAMETER},
      {"no map", {}, d, d, 1, EFI_INVALID_PARAMETER},
      {"a runtime range left out", changed([](auto &m) { m.pop_back(); }), d, d, 1, EFI_NO_MAPPING},
      {"an unknown runtime range", changed([](auto &m) { m[1].PhysicalStart += EFI_PAGE_SIZE; }), 2 * d, d, 1,
       EFI_NOT_FOUND},
      {"a range of another size", changed([](auto &m) { m[1].NumberOfPages = 1; }), 2 * d, d, 1, EFI_NOT_FOUND},
      {"another virtual address", changed([](auto &m) { m[1].VirtualStart += EFI_PAGE_SIZE; }), 2 * d, d, 1,
       EFI_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<EFI_MEMORY_DESCRIPTOR> map = c.map;
    // data() of an empty vector need not be null, so the row without a map passes nullptr itself.
    EXPECT_EQ(gRT->SetVirtualAddressMap(c.size, c.descriptorSize, c.version, map.empty() ? nullptr : map.data()),
              c.expected);
    // All rows run on one platform, so a refusal has to leave it untouched: no notification, no
    // virtual mode, the block still at its old address. Otherwise the next row could fail for the
    // wrong reason.
    EXPECT_EQ(runs, 0);
    EXPECT_FALSE(p.platform.InVirtualMode());
    EXPECT_TRUE(Accessible(block, 2 * EFI_PAGE_SIZE));
  }

  // Descriptors without EFI_MEMORY_RUNTIME are no business of the firmware.
  std::vector<EFI_MEMORY_DESCRIPTOR> withBootTime = good;
  // Placed in front, the boot-time range pushes the two runtime ranges to positions 1 and 2, so
  // the firmware has to step over it to find them; the size grows to three descriptors.
  withBootTime.insert(withBootTime.begin(), bootTime);
  EFI_RUNTIME_SERVICES *rt = gRT;
  ASSERT_EQ(rt->SetVirtualAddressMap(3 * d, d, 1, withBootTime.data()), EFI_SUCCESS);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(p.platform.InVirtualMode());
  EXPECT_EQ(p.platform.LoaderSetVirtualAddressMap(), EFI_UNSUPPORTED) << "only once";
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(p.failures.empty());
}

// What the notification below converts and what it saw while it ran.
struct Held {
  // The order of the fields matters three times: the test fills them by position, ConvertAll
  // records the statuses in this order, and the table of cases is matched to those statuses by
  // index.
  VOID *pages, *pagesInterior, *pagesEnd, *pool, *alreadyVirtual, *bootPages, *bootPool, *host, *null, *optionalNull;
};
struct Conversions {
  Held held;
  std::vector<EFI_STATUS> statuses;
  // Both flags start at the opposite of what the test expects, so a notification that never ran
  // fails the checks.
  bool oldAccessibleDuring = false;
  bool newAccessibleDuring = true;
};

VOID EFIAPI ConvertAll(EFI_EVENT, VOID *context) {
  auto *c = static_cast<Conversions *>(context);
  // Looked up before the loop, because the conversions overwrite held.pages with the virtual
  // address.
  c->oldAccessibleDuring = Accessible(c->held.pages, 2 * EFI_PAGE_SIZE);
  c->newAccessibleDuring = Accessible(VirtualOf(c->held.pages));
  Held &h = c->held;
  // Each slot is the address of a field, so ConvertPointer changes held in place. Nine slots, the
  // optional null and the call without an address give eleven statuses.
  for (VOID **slot : {&h.pages, &h.pagesInterior, &h.pagesEnd, &h.pool, &h.alreadyVirtual, &h.bootPages, &h.bootPool,
                      &h.host, &h.null}) {
    c->statuses.push_back(gRT->ConvertPointer(0, slot));
  }
  c->statuses.push_back(gRT->ConvertPointer(EFI_OPTIONAL_PTR, &h.optionalNull));
  c->statuses.push_back(gRT->ConvertPointer(0, nullptr));
}

TEST(VirtualAddressMapTest, RuntimeMemoryMovesAndOnlyItsPointersConvert) {
  Platform p;
  auto *pages = static_cast<UINT8 *>(Pages(EfiRuntimeServicesCode, 2, 0x5A));
  auto *pool = static_cast<UINT8 *>(Pool(EfiRuntimeServicesData, 100, 0x6B));
  auto *bootPages = static_cast<UINT8 *>(Pages(EfiBootServicesData, 1, 0x7C));
  auto *bootPool = static_cast<UINT8 *>(Pool(EfiBootServicesData, 40, 0x8D));
  int host = 0;
  // pages + 2 * EFI_PAGE_SIZE is the end of the block, not a byte in it, and has to convert as the
  // end pointer of a buffer would. VirtualOf already answers here, before the map is set, which
  // gives the notification an address that is virtual from the start. The int on the stack serves
  // as memory the platform never allocated.
  Conversions c{{pages, pages + 100, pages + 2 * EFI_PAGE_SIZE, pool, VirtualOf(pages), bootPages, bootPool, &host,
                 nullptr, nullptr},
                {},
                false,
                true};
  const Held before = c.held;
  EFI_EVENT e = nullptr;
  ASSERT_EQ(gBS->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_CALLBACK, ConvertAll, &c, &e), EFI_SUCCESS);
  ASSERT_EQ(p.platform.LoaderExitBootServices(), EFI_SUCCESS);
  ASSERT_EQ(p.platform.LoaderSetVirtualAddressMap(), EFI_SUCCESS);

  EXPECT_TRUE(c.oldAccessibleDuring) << "notifications run at physical addresses";
  EXPECT_FALSE(c.newAccessibleDuring) << "virtual addresses work only once the map is set";
  struct Case {
    const char *name;
    VOID *before;
    VOID *after;
    EFI_STATUS status;
    VOID *expected;
  };
  const Held &h = c.held;
  const Case cases[] = {
      {"start of runtime pages", before.pages, h.pages, EFI_SUCCESS, VirtualOf(before.pages)},
      {"inside runtime pages", before.pagesInterior, h.pagesInterior, EFI_SUCCESS,
       static_cast<UINT8 *>(VirtualOf(before.pages)) + 100},
      {"one past the runtime pages", before.pagesEnd, h.pagesEnd, EFI_SUCCESS,
       static_cast<UINT8 *>(VirtualOf(before.pages)) + 2 * EFI_PAGE_SIZE},
      {"runtime pool", before.pool, h.pool, EFI_SUCCESS, VirtualOf(before.pool)},
      {"an address converted before", before.alreadyVirtual, h.alreadyVirtual, EFI_NOT_FOUND, before.alreadyVirtual},
      {"boot-time pages", before.bootPages, h.bootPages, EFI_NOT_FOUND, before.bootPages},
      {"boot-time pool", before.bootPool, h.bootPool, EFI_NOT_FOUND, before.bootPool},
      {"host memory", before.host, h.host, EFI_NOT_FOUND, before.host},
      {"null", nullptr, h.null, EFI_INVALID_PARAMETER, nullptr},
      {"optional null", nullptr, h.optionalNull, EFI_SUCCESS, nullptr},
  };
  ASSERT_EQ(c.statuses.size(), std::size(cases) + 1);
  EXPECT_EQ(c.statuses.back(), EFI_INVALID_PARAMETER) << "no address to convert";
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(c.statuses[i], cases[i].status);
    EXPECT_EQ(cases[i].after, cases[i].expected);
    // Among these cases an old runtime address is exactly one that converted, the end of the block
    // included. The optional null also returns EFI_SUCCESS without being an address, hence the
    // second condition.
    EXPECT_EQ(IsOldRuntimeAddress(cases[i].before), cases[i].status == EFI_SUCCESS && cases[i].before != nullptr);
  }

  // The runtime blocks: same content at the new address, gone from the old one.
  EXPECT_NE(h.pages, before.pages);
  EXPECT_TRUE(Filled(h.pages, 2 * EFI_PAGE_SIZE, 0x5A));
  EXPECT_TRUE(Filled(h.pool, 100, 0x6B));
  EXPECT_FALSE(Accessible(before.pages));
  EXPECT_FALSE(Accessible(static_cast<UINT8 *>(before.pages) + 2 * EFI_PAGE_SIZE - 1));
  EXPECT_FALSE(Accessible(before.pool));
  static_cast<UINT8 *>(h.pool)[99] = 0x01;
  EXPECT_EQ(static_cast<UINT8 *>(h.pool)[99], 0x01) << "the new mapping is writable";
  const SimMemory::Allocation *moved = p.platform.Memory().Find(h.pool);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->size, 100u);
  EXPECT_EQ(moved->type, EfiRuntimeServicesData);
  EXPECT_TRUE(p.platform.Memory().IsRuntimeMemory(h.pages, 2 * EFI_PAGE_SIZE));
  EXPECT_EQ(p.platform.Memory().Find(before.pool), nullptr);

  // Boot-time memory stays where it was.
  EXPECT_EQ(h.bootPages, static_cast<VOID *>(bootPages));
  EXPECT_TRUE(Filled(bootPages, EFI_PAGE_SIZE, 0x7C));
  EXPECT_TRUE(Filled(bootPool, 40, 0x8D));
  EXPECT_EQ(p.platform.Memory().BootTimeAllocationsOutstanding(), 2u);

  // ConvertPointer belongs to the notifications only.
  VOID *late = h.pages;
  const uint64_t outside = p.platform.ConversionsOutsideAddressChange();
  // The old table is inaccessible by now, so the call goes through the pointer the platform gives
  // for the moved one.
  EXPECT_EQ(p.platform.RuntimeServices()->ConvertPointer(0, &late), EFI_UNSUPPORTED);
  EXPECT_EQ(late, h.pages);
  EXPECT_EQ(p.platform.ConversionsOutsideAddressChange(), outside + 1);
  EXPECT_TRUE(p.failures.empty());
}

TEST(VirtualAddressMapTest, AConversionOutsideTheNotificationsLeavesThePointer) {
  SimPlatform platform;
  VOID *block = Pages(EfiRuntimeServicesData, 1, 0);
  VOID *pointer = block;
  VOID *null = nullptr;
  EXPECT_EQ(gRT->ConvertPointer(0, &pointer), EFI_UNSUPPORTED);
  EXPECT_EQ(gRT->ConvertPointer(EFI_OPTIONAL_PTR, &null), EFI_UNSUPPORTED);
  EXPECT_EQ(gRT->ConvertPointer(0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pointer, block);
  // Two of the three calls count. A null address is refused with EFI_INVALID_PARAMETER instead and
  // is neither counted nor logged.
  EXPECT_EQ(platform.ConversionsOutsideAddressChange(), 2u);
  const auto &log = platform.Conversions();
  ASSERT_EQ(log.size(), 2u) << "every call with an address is recorded";
  // The log keeps the address of the caller's variable as well as its value, and before equals
  // after because the refused call changed nothing.
  EXPECT_EQ(log[0].address, &pointer);
  EXPECT_EQ(log[0].before, block);
  EXPECT_EQ(log[0].after, block);
  EXPECT_EQ(log[0].status, EFI_UNSUPPORTED);
  EXPECT_EQ(log[1].debugDisposition, static_cast<UINTN>(EFI_OPTIONAL_PTR));
}

// A runtime driver's pointers to the firmware's tables, converted the way it must: the runtime
// services pointer last, since the converted one works only after the move.
struct TablePointers {
  EFI_SYSTEM_TABLE *system;
  EFI_RUNTIME_SERVICES *runtime;
};

VOID EFIAPI ConvertTables(EFI_EVENT, VOID *context) {
  auto *t = static_cast<TablePointers *>(context);
  // The second call stores into t->runtime an address that does not work until the map is set.
  // Calling through the local copy keeps both calls on the physical table whatever has been
  // converted.
  EFI_RUNTIME_SERVICES *rt = t->runtime;
  rt->ConvertPointer(0, reinterpret_cast<VOID **>(&t->system));
  rt->ConvertPointer(0, reinterpret_cast<VOID **>(&t->runtime));
}

EFI_STATUS EFIAPI DriverHighCount(UINT32 *high) {
  *high = 7;
  return EFI_SUCCESS;
}

TEST(VirtualAddressMapTest, TheFirmwareTablesMoveAndPointAtTheirNewPlaces) {
  Platform p;
  constexpr EFI_GUID kRuntimeTable = {0x51515151, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
  constexpr EFI_GUID kHostTable = {0x51515151, 1, 2, {8, 7, 6, 5, 4, 3, 2, 1}};
  VOID *runtimeTable = Pool(EfiRuntimeServicesData, 32, 0x42);
  int hostTable = 0;
  p.platform.AddConfigurationTable(kRuntimeTable, runtimeTable);
  p.platform.AddConfigurationTable(kHostTable, &hostTable);
  // This function is code of the test program, not runtime memory, so its address stays right when
  // the table around it moves.
  gRT->GetNextHighMonotonicCount = DriverHighCount;  // a driver's entry in the table

  TablePointers t{gST, gRT};
  const TablePointers old = t;
  EFI_EVENT e = nullptr;
  ASSERT_EQ(gBS->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_CALLBACK, ConvertTables, &t, &e), EFI_SUCCESS);
  ASSERT_EQ(p.platform.LoaderExitBootServices(), EFI_SUCCESS);
  ASSERT_EQ(p.platform.LoaderSetVirtualAddressMap(), EFI_SUCCESS);

  EXPECT_EQ(t.system, VirtualOf(old.system));
  EXPECT_EQ(t.system, p.platform.SystemTable());
  EXPECT_EQ(t.runtime, p.platform.RuntimeServices());
  EXPECT_FALSE(Accessible(old.system));
  EXPECT_FALSE(Accessible(old.runtime));

  // The firmware converted its own pointers.
  const EFI_SYSTEM_TABLE &st = *t.system;
  EXPECT_EQ(st.Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(st.RuntimeServices, t.runtime);
  EXPECT_EQ(st.BootServices, nullptr);
  EXPECT_EQ(std::u16string(st.FirmwareVendor), u"Simulated platform");
  ASSERT_EQ(st.NumberOfTableEntries, 2u);
  // A stale array pointer would fault in the lines below, so the test stops here if the array
  // cannot be read.
  ASSERT_TRUE(Accessible(st.ConfigurationTable, 2 * sizeof(EFI_CONFIGURATION_TABLE)));
  EXPECT_EQ(st.ConfigurationTable[0].VendorTable, VirtualOf(runtimeTable));
  EXPECT_TRUE(Filled(st.ConfigurationTable[0].VendorTable, 32, 0x42));
  EXPECT_EQ(st.ConfigurationTable[1].VendorTable, &hostTable) << "host memory never moves";

  // Services are called through the new table: the firmware's and the driver's entries alike.
  EFI_TIME time{};
  EXPECT_EQ(t.runtime->GetTime(&time, nullptr), EFI_SUCCESS);
  UINT32 high = 0;
  EXPECT_EQ(t.runtime->GetNextHighMonotonicCount(&high), EFI_SUCCESS);
  EXPECT_EQ(high, 7u);
  EXPECT_TRUE(p.failures.empty());
}

TEST(VirtualAddressMapTest, FreedRuntimeMemoryDoesNotComeBack) {
  Platform p;
  VOID *freed = Pages(EfiRuntimeServicesData, 1, 0);
  VOID *kept = Pages(EfiRuntimeServicesData, 1, 0);
  // VirtualOf gives null for a freed page, so its would-be virtual address is worked out from the
  // neighbour, on the footing that both pages keep their distance when they move. If freed is
  // 0x1000 below kept, freedVirtual is 0x1000 below VirtualOf(kept).
  const VOID *freedVirtual =
      static_cast<UINT8 *>(VirtualOf(kept)) - (static_cast<UINT8 *>(kept) - static_cast<UINT8 *>(freed));
  ASSERT_EQ(gBS->FreePages(reinterpret_cast<uintptr_t>(freed), 1), EFI_SUCCESS);
  EXPECT_FALSE(Accessible(freed)) << "freed runtime memory is inaccessible at once";
  EXPECT_EQ(VirtualOf(freed), nullptr);
  ASSERT_EQ(p.platform.LoaderExitBootServices(), EFI_SUCCESS);
  ASSERT_EQ(p.platform.LoaderSetVirtualAddressMap(), EFI_SUCCESS);
  EXPECT_TRUE(Accessible(VirtualOf(kept)));
  EXPECT_FALSE(Accessible(freedVirtual));
}

// A small runtime driver, as a test writes one to drive a whole boot: it keeps a counter in
// runtime memory and serves it through a runtime service.
struct MiniDriver {
  // The callbacks below are given no context, so the driver's state is static and outlives a
  // platform. Entry sets Rt and Counter anew for each boot; the test sets Ended and
  // ConvertsCounter.
  static inline EFI_RUNTIME_SERVICES *Rt = nullptr;
  static inline UINT32 *Counter = nullptr;
  static inline bool Ended = false;
  static inline bool ConvertsCounter = true;

  static VOID EFIAPI OnExitBootServices(EFI_EVENT, VOID *) { Ended = true; }
  static VOID EFIAPI OnVirtualAddressChange(EFI_EVENT, VOID *) {
    if (ConvertsCounter) Rt->ConvertPointer(0, reinterpret_cast<VOID **>(&Counter));
    // Rt comes last: once converted it holds an address that cannot be used until the map is set,
    // and the conversion of Counter still needs the table.
    Rt->ConvertPointer(0, reinterpret_cast<VOID **>(&Rt));
  }
  static EFI_STATUS EFIAPI NextHighCount(UINT32 *high) {
    *high = ++*Counter;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
    Rt = st->RuntimeServices;
    EFI_BOOT_SERVICES *bs = st->BootServices;
    EFI_PHYSICAL_ADDRESS address = 0;
    // The type EfiRuntimeServicesData is what makes the page move with the map; boot-time memory
    // would stay behind and its pointer would not convert.
    EFI_STATUS status = bs->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &address);
    if (EFI_ERROR(status)) return status;
    Counter = reinterpret_cast<UINT32 *>(address);
    *Counter = 40;
    EFI_EVENT event = nullptr;
    bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, OnExitBootServices, nullptr, &event);
    bs->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_CALLBACK, OnVirtualAddressChange, nullptr, &event);
    Rt->GetNextHighMonotonicCount = NextHighCount;
    EFI_GUID arch = {0x1DA97072, 0xBDDC, 0x4B30, {0x99, 0xF1, 0x72, 0xA0, 0xB5, 0x6F, 0xFF, 0x2A}};
    EFI_HANDLE handle = nullptr;
    (void)image;
    return bs->InstallMultipleProtocolInterfaces(&handle, &arch, nullptr, nullptr);
  }
};

TEST(VirtualAddressMapTest, AWholeBootFromEntryToRuntimeCalls) {
  // Two boots that differ only in whether the notification converts Counter. Each round has its
  // own Platform, as the map can be set only once.
  for (bool converts : {true, false}) {
    SCOPED_TRACE(converts ? "driver converts its pointer" : "driver forgets its pointer");
    Platform p;
    MiniDriver::ConvertsCounter = converts;
    MiniDriver::Ended = false;
    ASSERT_EQ(MiniDriver::Entry(p.platform.ImageHandle(), gST), EFI_SUCCESS);

    UINT32 high = 0;
    // Entry starts the counter at 40 and the service adds one before it answers, so this caller
    // gets 41 and the one after the move 42.
    ASSERT_EQ(gRT->GetNextHighMonotonicCount(&high), EFI_SUCCESS);  // a boot-time caller
    EXPECT_EQ(high, 41u);
    UINT32 *physical = MiniDriver::Counter;

    ASSERT_EQ(p.platform.LoaderExitBootServices(), EFI_SUCCESS);
    EXPECT_TRUE(MiniDriver::Ended);
    ASSERT_EQ(p.platform.LoaderSetVirtualAddressMap(), EFI_SUCCESS);
    EXPECT_EQ(MiniDriver::Rt, p.platform.RuntimeServices());

    if (converts) {
      EXPECT_EQ(MiniDriver::Counter, VirtualOf(physical));
      ASSERT_EQ(p.platform.SystemTable()->RuntimeServices->GetNextHighMonotonicCount(&high), EFI_SUCCESS);
      EXPECT_EQ(high, 42u) << "the counter came along";
    } else {
      // The OS's next call would fault on the stale pointer instead of passing by luck.
      EXPECT_EQ(MiniDriver::Counter, physical);
      // The service is not called in this round: it would read through the stale pointer inside
      // the test process. The mapping is asked instead.
      EXPECT_TRUE(IsOldRuntimeAddress(MiniDriver::Counter));
      EXPECT_FALSE(Accessible(MiniDriver::Counter, sizeof(UINT32)));
    }
    EXPECT_TRUE(p.failures.empty());
  }
}

}  // namespace
