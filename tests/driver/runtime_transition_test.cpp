// The move into runtime on the simulated platform: what ExitBootServices (and the OS hand-off
// protocol) change, the notice to the SMM side, and the virtual address change, where runtime
// memory really moves and its old addresses become inaccessible, so a pointer the driver forgot
// to convert faults instead of working by luck.
#include "driver/runtime_transition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "driver/critical_section.h"
#include "driver/driver_state.h"
#include "driver/monotonic_counter.h"
#include "driver/smm_forwarding.h"
#include "persistence/flash_store_interface.h"
#include "platform/driver_flags.h"
#include "platform/platform_services.h"
#include "platform/status_code.h"
#include "platform/well_known_guids.h"
#include "services/variable_lock.h"
#include "sim/sim_events.h"
#include "sim/sim_platform.h"
#include "sim/smm_variable_handler.h"
#include "store/name_cache.h"
#include "store/store_info.h"
#include "support/boot_fixture.h"
#include "support/store_builder.h"

namespace nvram_test {
namespace {

constexpr EFI_GUID kOsHandoffGuid = {0x120D28AA, 0x6630, 0x46F0, {0x81, 0x57, 0xC0, 0xAD, 0xC2, 0x38, 0x3B, 0xF5}};
constexpr uint64_t kExitNotice = 0xC000000000000005ull;

// Variables of every kind, set in an earlier boot (non-volatile) and in this one (volatile).
struct Variable {
  std::u16string name;
  UINT32 attributes;
};
// The attribute bits are non-volatile 1, boot service access 2 and runtime access 4, so 0x07 stays
// visible at runtime while 0x03 does not. In both lists a boot-only variable is set between two
// runtime ones, so a driver that stopped at the first hidden record, rather than stepping over it,
// would lose the last name.
const std::vector<Variable> kNonVolatile = {{u"RtNvOne", 0x07}, {u"BsNvOne", 0x03}, {u"RtNvTwo", 0x07}};
const std::vector<Variable> kVolatile = {{u"RtVolOne", 0x06}, {u"BsVolOne", 0x02}, {u"RtVolTwo", 0x06}};

// Runs one complete boot and returns the flash it leaves. StdDefaults is set along with the vendor
// variables because the next boot opens a defaults store from it; without it the address change
// test would find two stores, not three. The assertions sit in a lambda that returns nothing, as a
// fatal assertion requires.
std::vector<uint8_t> FlashWithVariables() {
  return FlashAfterBoot([](Boot& b) {
    ASSERT_EQ(b.Set(u"StdDefaults", kDefaultsVariableGuid, 0x03, SmallDefaultsImage()), EFI_SUCCESS);
    for (const Variable& v : kNonVolatile) ASSERT_EQ(b.Set(v.name, kVendorGuidA, v.attributes, {0x31}), EFI_SUCCESS);
  });
}

// A booted driver over that flash (non-volatile store, its defaults store and the volatile store),
// with the volatile variables set.
void LoadWithVariables(Boot& boot) {
  ASSERT_EQ(boot.Load(), EFI_SUCCESS);
  for (const Variable& v : kVolatile) ASSERT_EQ(boot.Set(v.name, kVendorGuidA, v.attributes, {0x32}), EFI_SUCCESS);
}

bool RuntimeVisible(UINT32 attributes) { return (attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0; }

// ---- ExitBootServices ----

TEST(RuntimeTransitionTest, AfterExitBootServicesOnlyRuntimeVariablesAreServed) {
  Boot boot(FlashWithVariables());
  LoadWithVariables(boot);
  // The cache must exist beforehand, or the null check after the event would pass without the
  // driver having dropped anything. The runtime table pointer is saved next for a similar
  // comparison, as the library's copy must survive while gBS is cleared.
  ASSERT_NE(gDriverState.LookupCache.InUse, nullptr) << "the cache works at boot time";
  EFI_RUNTIME_SERVICES* runtime = gRT;

  ASSERT_EQ(boot.platform().LoaderExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(gDriverState.Flags.BootServicesEnded, 1);
  EXPECT_EQ(gDriverState.StatusCode.LibraryBootServicesEnded, 1);
  EXPECT_EQ(gDriverState.LookupCache.InUse, nullptr) << "the lookup cache is off for good";
  EXPECT_EQ(gBS, nullptr) << "the library forgot the boot services table";
  EXPECT_EQ(gDriverState.Library.RuntimeServices, runtime);
  EXPECT_EQ(gDriverState.Flags.HpetReleased, 1);

  std::vector<Variable> all = kNonVolatile;
  all.insert(all.end(), kVolatile.begin(), kVolatile.end());
  // Looks at the same rule through both read services. GetVariable must answer not found for a
  // boot-only variable, and the name walk must list it zero times; a runtime variable must be
  // listed exactly once, so a duplicate fails just as an omission does.
  for (const Variable& v : all) {
    SCOPED_TRACE(std::string(v.name.begin(), v.name.end()));
    EXPECT_EQ(boot.Get(v.name, kVendorGuidA, nullptr), RuntimeVisible(v.attributes) ? EFI_SUCCESS : EFI_NOT_FOUND);
  }
  EXPECT_EQ(boot.Get(u"NvramMailBox", NVRAM_MAILBOX_GUID, nullptr), EFI_NOT_FOUND);
  std::vector<std::u16string> names = boot.Names();
  for (const Variable& v : all) {
    EXPECT_EQ(std::count(names.begin(), names.end(), v.name), RuntimeVisible(v.attributes) ? 1 : 0)
        << std::string(v.name.begin(), v.name.end());
  }

  // The runtime services go on without a boot service: the failure hook stays silent.
  EXPECT_EQ(boot.Set(u"RtNvOne", kVendorGuidA, 0x07, {0x77}), EFI_SUCCESS);
  std::vector<uint8_t> value;
  ASSERT_EQ(boot.Get(u"RtNvOne", kVendorGuidA, &value), EFI_SUCCESS);
  EXPECT_EQ(value, ByteVec{0x77});
  UINT32 high = 0;
  EXPECT_EQ(boot.Rt()->GetNextHighMonotonicCount(&high), EFI_SUCCESS);
  UINT64 maximum = 0, remaining = 0, largest = 0;
  EXPECT_EQ(boot.Rt()->QueryVariableInfo(0x07, &maximum, &remaining, &largest), EFI_SUCCESS);
  EXPECT_EQ(ReportStatusCode(EFI_PROGRESS_CODE, 0x03108000), EFI_SUCCESS) << "the located protocol still serves";
  EXPECT_EQ(boot.platform().Failures(), 0u);
}

struct NoticeRow {
  const char* name;
  bool handoff;
  bool exitBootServices;
  // The number of notices expected in total. The two events are not merged: a hand-off followed by
  // ExitBootServices makes the driver send two.
  unsigned notices;
};

TEST(RuntimeTransitionTest, SmmSideIsToldWhenBootServicesEnd) {
  const std::vector<NoticeRow> rows = {
      {"ExitBootServices", false, true, 1},
      {"OS hand-off protocol installed", true, false, 1},
      {"OS hand-off protocol, then ExitBootServices", true, true, 2},
  };
  for (const NoticeRow& row : rows) {
    SCOPED_TRACE(row.name);
    Boot boot;
    ASSERT_EQ(boot.Load(), EFI_SUCCESS);
    SmmVariableHandler& smm = boot.ConnectSmm();
    // Connecting sends a request of its own, so the record is emptied first; the counts below then
    // hold nothing but notices.
    smm.ClearRequests();
    // What the driver had done when the notice arrived.
    std::vector<bool> cacheOffAtNotice;
    // The hook runs while the message is being delivered, so it sees the driver's state at that
    // moment. It records true when the cache is already off and the flag already set, which fixes
    // the order: the driver changes its own state first and tells SMM afterwards.
    smm.OnRequest([&](uint64_t function) {
      if (function == kExitNotice)
        cacheOffAtNotice.push_back(gDriverState.LookupCache.InUse == nullptr &&
                                   gDriverState.Flags.BootServicesEnded == 1);
    });

    if (row.handoff) {
      // The protocol is installed with a null interface, so its GUID alone has to trigger the
      // driver's reaction. The boot services remain usable afterwards, which is why gBS must still
      // be set, unlike after ExitBootServices.
      boot.platform().InstallProtocol(kOsHandoffGuid, nullptr);
      EXPECT_EQ(gDriverState.Flags.BootServicesEnded, 1);
      EXPECT_EQ(gDriverState.LookupCache.InUse, nullptr);
      EXPECT_NE(gBS, nullptr) << "the hand-off protocol does not end the boot services";
    }
    if (row.exitBootServices) {
      ASSERT_EQ(boot.platform().LoaderExitBootServices(), EFI_SUCCESS);
    }

    EXPECT_EQ(smm.ExitBootServicesNotices(), row.notices);
    ASSERT_EQ(smm.Requests().size(), row.notices);
    for (const SmmVariableHandler::Request& request : smm.Requests()) {
      EXPECT_EQ(request.function, kExitNotice);
      EXPECT_EQ(request.commBuffer, gDriverState.Forwarding.CommBufferPhysical);
      // The communicate header is 24 bytes, a 16-byte GUID and an 8-byte length, and the function
      // code adds 8, which makes 32.
      EXPECT_EQ(request.commSize, 32u) << "header and function code only";
    }
    EXPECT_EQ(cacheOffAtNotice, std::vector<bool>(row.notices, true));
    EXPECT_TRUE(smm.Violations().empty());
    EXPECT_EQ(boot.platform().Failures(), 0u);
  }
}

TEST(RuntimeTransitionTest, ExitBootServicesWithoutBufferSendsNothing) {
  Boot boot;
  ASSERT_EQ(boot.Load(), EFI_SUCCESS);
  SmmVariableHandler& smm = boot.ConnectSmm();
  smm.ClearRequests();
  // With the protocol in place, the missing buffer is the one reason left for sending nothing.
  // OnExitBootServices is then called directly, and its local work, the flag and the cache, must
  // be done all the same.
  ASSERT_NE(gDriverState.Forwarding.SmmCommunication, nullptr);
  gDriverState.Forwarding.CommBuffer = nullptr;  // as before SetUpCommBuffer
  OnExitBootServices(nullptr, nullptr);
  EXPECT_TRUE(smm.Requests().empty());
  EXPECT_EQ(gDriverState.Flags.BootServicesEnded, 1);
  EXPECT_EQ(gDriverState.LookupCache.InUse, nullptr);
}

// ---- The virtual address change ----

// A variable lock list in runtime memory, as the platform provides it, whose pointer field points
// at another runtime block.
struct LockList {
  VARIABLE_LOCK_LIST* list = nullptr;
  VOID* target = nullptr;
};
// Allocates the list and its target as two separate runtime blocks, so both the pointer to the
// list and the pointer inside it have to be converted. It must run before ExitBootServices,
// because AllocatePool is a boot service. The returned addresses are those before the move.
LockList InstallLockList() {
  LockList l;
  VOID* block = nullptr;
  EXPECT_EQ(gBS->AllocatePool(EfiRuntimeServicesData, sizeof(VARIABLE_LOCK_LIST), &block), EFI_SUCCESS);
  EXPECT_EQ(gBS->AllocatePool(EfiRuntimeServicesData, 16, &l.target), EFI_SUCCESS);
  l.list = static_cast<VARIABLE_LOCK_LIST*>(block);
  std::memset(l.list, 0, sizeof(*l.list));
  l.list->Pointer = l.target;
  gDriverState.LockList.List = l.list;
  gDriverState.LockList.Size = sizeof(*l.list);
  return l;
}

// What ConvertPointer was asked to convert, by the value each pointer held, reduced to the values
// in Values; the conversions of the flash store interface's own fields (its own list) become one
// null entry.
std::vector<const void*> ConvertedValues(const std::vector<SimPlatform::Conversion>& all,
                                         const std::vector<const void*>& values) {
  const std::set<const void*> wanted(values.begin(), values.end());
  const auto* flashBegin = reinterpret_cast<const uint8_t*>(&gDriverState.FlashStore);
  const auto* flashEnd = flashBegin + sizeof(gDriverState.FlashStore);
  std::vector<const void*> out;
  // Adjacent conversions of flash interface fields collapse: pointer A, an unlisted one, two flash
  // fields and pointer B come out as A, null, B. If the wanted values themselves contain null, a
  // converted null pointer passes the other branch and also appears as a null entry.
  for (const SimPlatform::Conversion& c : all) {
    const auto* at = reinterpret_cast<const uint8_t*>(c.address);
    if (at >= flashBegin && at < flashEnd) {
      if (out.empty() || out.back() != nullptr) out.push_back(nullptr);
    } else if (wanted.count(c.before) != 0) {
      out.push_back(c.before);
    }
  }
  return out;
}

TEST(RuntimeTransitionTest, AddressChangeConvertsEveryPointerInItsOrder) {
  Boot boot(FlashWithVariables());
  LoadWithVariables(boot);
  boot.ConnectSmm();
  const LockList lock = InstallLockList();
  ASSERT_EQ(gDriverState.StoreTable.Count, 3u) << "non-volatile, defaults and volatile store";
  ASSERT_NE(gDriverState.StatusCode.Protocol, nullptr);
  ASSERT_EQ(boot.platform().LoaderExitBootServices(), EFI_SUCCESS);

  // The pointers of the list, in its order, where each is kept.
  std::vector<const void*> slots = {&gDriverState.Guard.CriticalSection, &gDriverState.Forwarding.CommBuffer,
                                    &gDriverState.Forwarding.SmmCommunication};
  // Fixes the order within a store: the four pointers into its memory come first, then the flash
  // interface's own fields, then the pointer to that interface. The null slot marks the place of
  // the interface's list and matches the single null that ConvertedValues produces. A store
  // without an interface contributes four entries.
  for (UINT32 i = 0; i < gDriverState.StoreTable.Count; ++i) {
    VAR_STORE_INFO& s = gDriverState.StoreTable.Stores[i];
    for (const void* slot : {static_cast<const void*>(&s.FirstRecord), static_cast<const void*>(&s.FreePointer),
                             static_cast<const void*>(&s.GuidSlot0), static_cast<const void*>(&s.Image)}) {
      slots.push_back(slot);
    }
    if (s.Interface == FlashStoreInterface()) slots.push_back(nullptr);  // its own conversions
    if (s.Interface != nullptr) slots.push_back(&s.Interface);
  }
  for (const void* slot :
       {static_cast<const void*>(&gDriverState.StoreTable.NvStore),
        static_cast<const void*>(&gDriverState.StoreTable.VolatileStore),
        static_cast<const void*>(&gDriverState.StoreTable.ScratchBlock), static_cast<const void*>(&lock.list->Pointer),
        static_cast<const void*>(&gDriverState.LockList.List), static_cast<const void*>(&gST),
        static_cast<const void*>(&gRT), static_cast<const void*>(&gDriverState.StatusCode.Protocol),
        static_cast<const void*>(&gDriverState.Library.RuntimeServices)}) {
    slots.push_back(slot);
  }
  std::vector<const void*> expected;
  for (const void* slot : slots) expected.push_back(slot == nullptr ? nullptr : *static_cast<void* const*>(slot));

  // What the pointers into runtime memory held, and where that memory goes.
  std::map<const void*, void*> moves;
  for (const void* slot : slots) {
    if (slot == nullptr) continue;
    void* value = *static_cast<void* const*>(slot);
    if (VirtualOf(value) != nullptr) moves[slot] = VirtualOf(value);
  }
  // Three stores with four pointers each give 12. The other seven are the message buffer, the
  // scratch block, the list pointer and the pointer inside the list, gST, gRT and the library's
  // runtime services pointer. The lower bound keeps the comparison below from passing on an almost
  // empty map.
  ASSERT_GE(moves.size(), 3u * 4 + 7) << "the stores, the buffer, the scratch block, the lock list, the tables";

  ASSERT_EQ(boot.platform().LoaderSetVirtualAddressMap(), EFI_SUCCESS);

  EXPECT_EQ(ConvertedValues(boot.platform().Conversions(), expected), expected);
  EXPECT_EQ(boot.platform().ConversionsOutsideAddressChange(), 0u);
  for (const auto& [slot, moved] : moves) {
    // The list itself has moved, so its pointer field cannot be read at the slot's old address,
    // which would fault. The field is reached through the converted List pointer instead; the
    // slots in driver variables stay where they are.
    const void* at = slot == &lock.list->Pointer ? &gDriverState.LockList.List->Pointer : slot;
    EXPECT_EQ(*static_cast<void* const*>(at), moved) << "pointer kept at " << slot;
  }

  // No pointer the driver follows still points where runtime memory was.
  for (UINT32 i = 0; i < gDriverState.StoreTable.Count; ++i) {
    SCOPED_TRACE(testing::Message() << "store " << i);
    const VAR_STORE_INFO& s = gDriverState.StoreTable.Stores[i];
    for (const void* p : {static_cast<const void*>(s.Image), static_cast<const void*>(s.FirstRecord),
                          static_cast<const void*>(s.FreePointer), static_cast<const void*>(s.GuidSlot0),
                          static_cast<const void*>(s.Interface)}) {
      EXPECT_FALSE(IsOldRuntimeAddress(p));
    }
    // Saved walk positions are addresses into a store too. They are cleared rather than converted,
    // so the next name call has to find its place again from the caller's name and GUID.
    EXPECT_EQ(s.EnumPosition, nullptr);
  }
  for (const void* p : {static_cast<const void*>(gDriverState.StoreTable.NvStore),
                        static_cast<const void*>(gDriverState.StoreTable.VolatileStore),
                        static_cast<const void*>(gDriverState.StoreTable.ScratchBlock),
                        static_cast<const void*>(gDriverState.Forwarding.CommBuffer),
                        static_cast<const void*>(gDriverState.Guard.CriticalSection),
                        static_cast<const void*>(gDriverState.Forwarding.SmmCommunication),
                        static_cast<const void*>(gDriverState.StatusCode.Protocol),
                        static_cast<const void*>(gDriverState.LockList.List),
                        static_cast<const void*>(gDriverState.LockList.List->Pointer), static_cast<const void*>(gST),
                        static_cast<const void*>(gRT)}) {
    EXPECT_FALSE(IsOldRuntimeAddress(p)) << p;
  }
  EXPECT_EQ(gST, boot.platform().SystemTable());
  EXPECT_EQ(gRT, boot.platform().RuntimeServices());
  EXPECT_TRUE(IsOldRuntimeAddress(gDriverState.Forwarding.CommBufferPhysical))
      << "Communicate keeps getting the physical address";
  EXPECT_EQ(gDriverState.StoreTable.EnumStore, 0u);

  // The services at the new addresses, writes still forwarded to SMM.
  std::vector<uint8_t> value;
  ASSERT_EQ(boot.Get(u"RtNvOne", kVendorGuidA, &value), EFI_SUCCESS);
  EXPECT_EQ(value, ByteVec{0x31});
  ASSERT_EQ(boot.Get(u"Dflt", kVendorGuidA, &value), EFI_SUCCESS) << "the defaults store moved with its image";
  EXPECT_EQ(boot.Set(u"RtNvOne", kVendorGuidA, 0x07, {0x55}), EFI_SUCCESS);
  EXPECT_TRUE(boot.smm()->Violations().empty());
  EXPECT_EQ(boot.platform().Failures(), 0u);
}

TEST(RuntimeTransitionTest, EnumerationStartedBeforeTheMoveContinuesAfterIt) {
  std::vector<std::u16string> full;
  {
    Boot boot(FlashWithVariables());
    LoadWithVariables(boot);
    ASSERT_EQ(boot.platform().LoaderExitBootServices(), EFI_SUCCESS);
    // The reference walk is taken after ExitBootServices, so it lists what the interrupted walks
    // can see too. It has its own scope because the driver's state is global, and the next Boot
    // must start after this one is gone.
    full = boot.Names();
  }
  ASSERT_GE(full.size(), 6u);
  // Stop after every position, so the walk is interrupted in each store.
  for (size_t taken = 1; taken < full.size(); ++taken) {
    SCOPED_TRACE(testing::Message() << "names before the move: " << taken);
    Boot boot(FlashWithVariables());
    LoadWithVariables(boot);
    ASSERT_EQ(boot.platform().LoaderExitBootServices(), EFI_SUCCESS);
    // The name and GUID stay in the caller's memory across the move and are what the driver has to
    // resume from, since its own position is reset. Taking 1 to size - 1 names places the break
    // after each name but the last.
    CHAR16 name[256] = {};
    EFI_GUID guid{};
    std::vector<std::u16string> seen;
    for (size_t i = 0; i < taken; ++i) {
      UINTN size = sizeof(name);
      ASSERT_EQ(boot.Rt()->GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
      seen.emplace_back(name);
    }
    ASSERT_EQ(boot.platform().LoaderSetVirtualAddressMap(), EFI_SUCCESS);
    EXPECT_EQ(gDriverState.StoreTable.EnumStore, 0u);
    for (UINT32 i = 0; i < gDriverState.StoreTable.Count; ++i)
      EXPECT_EQ(gDriverState.StoreTable.Stores[i].EnumPosition, nullptr);
    for (;;) {
      UINTN size = sizeof(name);
      const EFI_STATUS status = boot.Rt()->GetNextVariableName(&size, name, &guid);
      if (status != EFI_SUCCESS) {
        EXPECT_EQ(status, EFI_NOT_FOUND);
        break;
      }
      seen.emplace_back(name);
      // If the driver restarted from the beginning after losing its position, the walk would grow
      // too long; this limit ends it. The final comparison then demands the same order with no
      // name missing or repeated.
      ASSERT_LE(seen.size(), full.size()) << "the walk repeats itself";
    }
    EXPECT_EQ(seen, full);
    EXPECT_EQ(boot.platform().Failures(), 0u);
  }
}

TEST(RuntimeTransitionTest, SecondAddressChangeSignalChangesNothing) {
  std::vector<uint8_t> flash;
  {
    Boot boot(FlashWithVariables());
    LoadWithVariables(boot);
    ASSERT_EQ(boot.platform().LoaderExitBootServices(), EFI_SUCCESS);
    ASSERT_EQ(boot.platform().LoaderSetVirtualAddressMap(), EFI_SUCCESS);

    // Full copies from after the first change; a pointer converted a second time would show as a
    // difference in them.
    const VAR_STORE_TABLE table = gDriverState.StoreTable;
    const FLASH_STORE_INTERFACE flashInterface = gDriverState.FlashStore;
    const auto pointersNow = [] {
      return std::vector<const void*>{gDriverState.Guard.CriticalSection,
                                      gDriverState.Forwarding.CommBuffer,
                                      gDriverState.Forwarding.CommBufferPhysical,
                                      gST,
                                      gRT,
                                      gDriverState.StatusCode.Protocol,
                                      gDriverState.Guard.FchMmioBase,
                                      gDriverState.Guard.HpetMmioBase,
                                      gDriverState.Library.RuntimeServices};
    };
    const std::vector<const void*> pointers = pointersNow();
    // The event group is signalled directly, without a new address map, so the driver's
    // notification runs again over pointers that already hold virtual addresses.
    boot.platform().Events().SignalGroup(SimEvents::kVirtualAddressChangeGroup);

    EXPECT_EQ(std::memcmp(&gDriverState.StoreTable, &table, sizeof(table)), 0) << "the table of stores changed";
    EXPECT_EQ(std::memcmp(&gDriverState.FlashStore, &flashInterface, sizeof(flashInterface)), 0);
    EXPECT_EQ(pointersNow(), pointers);

    std::vector<uint8_t> value;
    ASSERT_EQ(boot.Get(u"RtVolOne", kVendorGuidA, &value), EFI_SUCCESS);
    EXPECT_EQ(boot.Set(u"RtNvTwo", kVendorGuidA, 0x07, {0x66}), EFI_SUCCESS);
    EXPECT_EQ(boot.Set(u"RtNvNew", kVendorGuidB, 0x07, {0x67}), EFI_SUCCESS);
    EXPECT_GE(boot.Names().size(), 6u);
    EXPECT_EQ(boot.platform().Failures(), 0u);
    // The flash is copied while the device still exists. The new boot then starts from that copy,
    // so the values it finds must come from what was programmed.
    flash = boot.device().Frozen();
  }
  // What the runtime writes programmed is in the flash.
  Boot next(flash);
  ASSERT_EQ(next.Load(), EFI_SUCCESS);
  std::vector<uint8_t> value;
  ASSERT_EQ(next.Get(u"RtNvTwo", kVendorGuidA, &value), EFI_SUCCESS);
  EXPECT_EQ(value, ByteVec{0x66});
  ASSERT_EQ(next.Get(u"RtNvNew", kVendorGuidB, &value), EFI_SUCCESS);
  EXPECT_EQ(value, ByteVec{0x67});
}

}  // namespace
}  // namespace nvram_test
