// The image entry on the simulated platform, watched from outside: the order of its steps as the
// boot services and the status code protocol see them, what it publishes (the service entries,
// the architectural protocols, NvramMailBox, HwErrRecSupport, the counter), what a failing step
// leaves behind, the Setup size check, the authenticated-write refusal by system table revision,
// the status-code lookup, and the OruPeiVarStr record of the variable names the earlier boot phase
// reported.
#include "driver/driver_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "board/gpnv_format.h"
#include "driver/critical_section.h"
#include "driver/driver_state.h"
#include "driver/monotonic_counter.h"
#include "driver/nvram_mailbox.h"
#include "driver/runtime_transition.h"
#include "driver/smm_forwarding.h"
#include "platform/driver_flags.h"
#include "platform/firmware_volume_protocol.h"
#include "platform/platform_services.h"
#include "platform/status_code.h"
#include "platform/well_known_guids.h"
#include "secureboot/key_verification.h"
#include "secureboot/x509_pool.h"
#include "services/get_variable.h"
#include "sim/firmware_volume.h"
#include "sim/hob_list.h"
#include "sim/sim_events.h"
#include "sim/sim_platform.h"
#include "store/store_info.h"
#include "support/boot_fixture.h"
#include "support/store_builder.h"

namespace nvram_test {
namespace {

// The identifiers the driver is known by, spelled out here on their own.
constexpr EFI_GUID kVariableArchGuid = {0x1E5668E2, 0x8481, 0x11D4, {0xBC, 0xF1, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
constexpr EFI_GUID kVariableWriteArchGuid = {
    0x6441F818, 0x6362, 0x4E44, {0xB5, 0x70, 0x7D, 0xBA, 0x31, 0xDD, 0x24, 0x53}};
constexpr EFI_GUID kMonotonicCounterArchGuid = {
    0x1DA97072, 0xBDDC, 0x4B30, {0x99, 0xF1, 0x72, 0xA0, 0xB5, 0x6F, 0xFF, 0x2A}};
constexpr EFI_GUID kOsHandoffGuid = {0x120D28AA, 0x6630, 0x46F0, {0x81, 0x57, 0xC0, 0xAD, 0xC2, 0x38, 0x3B, 0xF5}};
constexpr EFI_GUID kReadyToLockGuid = {0x60FF8964, 0xE906, 0x41D0, {0xAF, 0xED, 0xF2, 0x41, 0xE9, 0x74, 0xE0, 0x8E}};
constexpr EFI_GUID kStatusCodeGuid = EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID_INIT;
constexpr EFI_GUID kDriverVariableGuid = {0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};
constexpr EFI_GUID kSetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr EFI_GUID kMailboxGuid = {0x45AC8863, 0xE3FA, 0x4A38, {0xA2, 0x3C, 0x00, 0xBC, 0xD1, 0x0C, 0xBD, 0x50}};
constexpr EFI_GUID kPeiNameHobGuid = {0x9F7D5E81, 0x252A, 0x40E3, {0x91, 0x06, 0xD3, 0x45, 0x25, 0x50, 0x08, 0xBC}};
constexpr EFI_GUID kDefaultsFileGuid = {0x9221315B, 0x30BB, 0x46B5, {0x81, 0x3E, 0x1B, 0x1B, 0xF4, 0x71, 0x2B, 0xD3}};

constexpr UINT32 kProgressStart = 0x03108000;
constexpr UINT32 kProgressRebuild = 0x03108002;
constexpr UINT32 kFlashFailure = 0x00051008;

// A null pointer counts as no match, which lets callers pass a GUID pointer straight from a
// recorded call.
bool IsGuid(const EFI_GUID* a, const EFI_GUID& b) { return a != nullptr && std::memcmp(a, &b, sizeof(b)) == 0; }

// The driver's lookup is called directly and not through the runtime services table, so it also
// works before the service entries are placed. Any status other than success gives nullopt, which
// keeps a missing variable apart from one with an empty value.
std::optional<std::vector<uint8_t>> LocalValue(const CHAR16* name, const EFI_GUID& guid, UINT32* attributes = nullptr) {
  std::vector<uint8_t> buffer(65536);
  UINT64 size = buffer.size();
  if (GetVariableLocal(name, &guid, attributes, &size, buffer.data()) != EFI_SUCCESS) return std::nullopt;
  buffer.resize(size);
  return buffer;
}
bool LocalExists(const CHAR16* name, const EFI_GUID& guid) { return LocalValue(name, guid).has_value(); }

// The four slots are judged together: a table with only some of them placed counts as not placed,
// as does a null gRT.
bool EntriesPlaced() {
  return gRT != nullptr && gRT->GetVariable == &::GetVariable && gRT->GetNextVariableName == &::GetNextVariableName &&
         gRT->SetVariable == &::SetVariable && gRT->QueryVariableInfo == &::QueryVariableInfo;
}

// ---- What the boot services and the status code protocol see, in order ----

struct Seen {
  enum Kind { kLocate, kCreateEvent, kAllocatePages, kAllocatePool, kRegisterNotify, kReport, kInstalled };
  explicit Seen(Kind k) : kind(k) {}
  Kind kind;
  EFI_GUID guid{};                    // kLocate, kRegisterNotify, kInstalled
  UINT32 type = 0;                    // kCreateEvent: event type; kReport: status code value
  EFI_TPL tpl = 0;                    // kCreateEvent
  EFI_STATUS_CODE_TYPE codeType = 0;  // kReport
  EFI_EVENT_NOTIFY notify = nullptr;
  VOID* context = nullptr;
  EFI_MEMORY_TYPE memory = EfiReservedMemoryType;  // kAllocatePool
  // AllocatePages entries use memory and size as well, but there size is a number of pages and not
  // of bytes.
  UINTN size = 0;                                  // kAllocatePool
  // What a caller could see at that moment.
  bool entries = false;
  bool mailbox = false;  // only for the calls made after the stores are up
  bool hwErrRecSupport = false;
  bool counterVariable = false;
  bool counterServices = false;
  // There are three outcomes to tell apart: no value when the protocol was not found, a null
  // pointer when it was installed without an interface, and any other pointer.
  std::optional<VOID*> installedInterface;  // kInstalled
};

// Wraps slots of the boot services table and the status code protocol; registers protocol
// notifications the way another driver would, to see the architectural protocols arrive.
class CallLog {
 public:
  // saved_ copies the whole table before any slot is replaced, and the wrappers forward through
  // that copy. Because the live table is changed in place, the log must be built before
  // Boot::Load() and must go away before the Boot it refers to.
  explicit CallLog(Boot& boot) : boot_(boot), bs_(*boot.platform().BootServices()), saved_(bs_) {
    // The firmware function types carry no context for the wrappers, so they find their log
    // through this static pointer. Only one CallLog can therefore be active at a time.
    current_ = this;
    for (const EFI_GUID& guid : {kVariableArchGuid, kMonotonicCounterArchGuid}) {
      EFI_EVENT event = nullptr;
      auto* self = &watchers_[watcherCount_];
      self->log = this;
      self->guid = guid;
      // The watchers go straight to the simulator and not through the table, so they leave no
      // entries of their own in the log. The event keeps a pointer to an element of watchers_, so
      // the log must stay where it was built.
      boot.platform().Events().Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &Watched, self, nullptr, &event);
      VOID* registration = nullptr;
      boot.platform().Protocols().RegisterNotify(&guid, event, &registration);
      ++watcherCount_;
    }
    bs_.LocateProtocol = &Locate;
    bs_.CreateEvent = &CreateEvent;
    bs_.AllocatePages = &AllocatePages;
    bs_.AllocatePool = &AllocatePool;
    bs_.RegisterProtocolNotify = &RegisterNotify;
    report_ = boot.codes().Protocol()->ReportStatusCode;
    boot.codes().Protocol()->ReportStatusCode = &Report;
  }
  // Slots are put back one by one instead of copying saved_ over the table. That leaves alone what
  // the driver itself placed there, such as GetNextMonotonicCount.
  ~CallLog() {
    bs_.LocateProtocol = saved_.LocateProtocol;
    bs_.CreateEvent = saved_.CreateEvent;
    bs_.AllocatePages = saved_.AllocatePages;
    bs_.AllocatePool = saved_.AllocatePool;
    bs_.RegisterProtocolNotify = saved_.RegisterProtocolNotify;
    boot_.codes().Protocol()->ReportStatusCode = report_;
    current_ = nullptr;
  }

  const std::vector<Seen>& seen() const { return seen_; }
  // Index of the first entry from From on that Match accepts; -1 for none.
  int Find(const std::function<bool(const Seen&)>& match, int from = 0) const {
    // Passing an earlier result plus one as the start finds the next match, which is how the tests
    // tell the first, second and third allocation apart. If the earlier search gave -1, the new
    // one simply starts at 0.
    for (size_t i = static_cast<size_t>(from); i < seen_.size(); ++i) {
      if (match(seen_[i])) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  struct Watcher {
    CallLog* log;
    EFI_GUID guid;
  };

  // Entries are added before the wrapped call is made, so the flags show what a caller could see
  // just before that step took effect. Calls nested inside a step appear after it.
  void Add(Seen s, bool storesUp) {
    s.entries = EntriesPlaced();
    // Looking up variables needs the stores. Wrappers that may run too early pass storesUp as
    // false, and the null check covers pool allocations made during library start-up. In both
    // cases the three variable flags stay false, which then means "not looked up" and not
    // "absent".
    if (storesUp && gDriverState.StoreTable.VolatileStore != nullptr) {
      s.mailbox = LocalExists(u"NvramMailBox", kMailboxGuid);
      s.hwErrRecSupport = LocalExists(u"HwErrRecSupport", EFI_GLOBAL_VARIABLE);
      s.counterVariable = LocalExists(u"MonotonicCounter", kDriverVariableGuid);
    }
    EFI_GET_NEXT_MONOTONIC_COUNT count = nullptr;
    // The slot is read as raw bytes into a pointer of the right type, so the comparison below does
    // not depend on how the table declares that member.
    std::memcpy(&count, &bs_.GetNextMonotonicCount, sizeof(count));
    s.counterServices =
        gRT->GetNextHighMonotonicCount == &::GetNextHighMonotonicCount && count == &::GetNextMonotonicCount;
    seen_.push_back(s);
  }

  // This runs when the watched protocol is installed. The interface is fetched at that moment, and
  // Add captures which services and variables were already there for a driver waiting on the
  // protocol.
  static VOID EFIAPI Watched(EFI_EVENT, VOID* context) {
    auto* w = static_cast<Watcher*>(context);
    Seen s(Seen::kInstalled);
    s.guid = w->guid;
    s.installedInterface = w->log->boot_.platform().Protocols().Find(w->guid);
    w->log->Add(s, true);
  }
  static EFI_STATUS EFIAPI Locate(EFI_GUID* protocol, VOID* registration, VOID** interface) {
    Seen s(Seen::kLocate);
    if (protocol != nullptr) s.guid = *protocol;
    current_->Add(s, false);
    return current_->saved_.LocateProtocol(protocol, registration, interface);
  }
  static EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID* context,
                                       EFI_EVENT* event) {
    Seen s(Seen::kCreateEvent);
    s.type = type;
    s.tpl = tpl;
    s.notify = notify;
    s.context = context;
    current_->Add(s, false);
    return current_->saved_.CreateEvent(type, tpl, notify, context, event);
  }
  static EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory, UINTN pages,
                                         EFI_PHYSICAL_ADDRESS* address) {
    Seen s(Seen::kAllocatePages);
    s.memory = memory;
    s.size = pages;
    current_->Add(s, false);
    return current_->saved_.AllocatePages(type, memory, pages, address);
  }
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE memory, UINTN size, VOID** buffer) {
    Seen s(Seen::kAllocatePool);
    s.memory = memory;
    s.size = size;
    current_->Add(s, true);
    return current_->saved_.AllocatePool(memory, size, buffer);
  }
  static EFI_STATUS EFIAPI RegisterNotify(EFI_GUID* protocol, EFI_EVENT event, VOID** registration) {
    Seen s(Seen::kRegisterNotify);
    if (protocol != nullptr) s.guid = *protocol;
    current_->Add(s, true);
    return current_->saved_.RegisterProtocolNotify(protocol, event, registration);
  }
  // The status code value goes into type and the code type into codeType, so searches for a
  // certain report compare Seen::type.
  static EFI_STATUS EFIAPI Report(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                  EFI_GUID* caller, EFI_STATUS_CODE_DATA* data) {
    Seen s(Seen::kReport);
    s.type = value;
    s.codeType = type;
    current_->Add(s, false);
    return current_->report_(type, value, instance, caller, data);
  }

  static inline CallLog* current_ = nullptr;
  Boot& boot_;
  EFI_BOOT_SERVICES& bs_;
  EFI_BOOT_SERVICES saved_;
  EFI_REPORT_STATUS_CODE report_ = nullptr;
  // The size matches the two GUIDs watched in the constructor, which indexes this array without a
  // bounds check. Watching another protocol means enlarging it too.
  std::array<Watcher, 2> watchers_{};
  size_t watcherCount_ = 0;
  std::vector<Seen> seen_;
};

// One PEI_VARIABLE_NAME_RECORD: NameSize, GUID, then the name's units with the NUL, followed by
// Extra units (bytes that NameSize covers after the NUL).
ByteVec PeiRecord(std::u16string_view name, const EFI_GUID& guid, std::u16string_view extra = {}) {
  // For "PeiVar" the units take 12 bytes and the NUL 2, so NameSize is 14 and the record is 2 + 16
  // + 14 = 32 bytes. With "Z" as extra the NameSize becomes 16 although the name proper is the
  // same.
  ByteVec units = Concat({Utf16Bytes(name), {0, 0}, Utf16Bytes(extra)});
  return Concat({Le16(static_cast<uint16_t>(units.size())), GuidBytes(guid), units});
}

// ---- Order of the steps ----

TEST(DriverEntryTest, StepsHappenInTheirOrder) {
  Boot boot;
  // The name record gives the last step of the entry something to collect, so that the allocation
  // of its buffer appears in the log.
  boot.hobs().AddGuidHob(kPeiNameHobGuid, PeiRecord(u"PeiVar", kVendorGuidA));
  CallLog log(boot);
  ASSERT_EQ(boot.Load(), EFI_SUCCESS);
  const auto& seen = log.seen();

  // Both pointers must match: the library's step is the notify function, and the driver's own
  // handler is handed to it as the context. The inner lambda captures by copy because it outlives
  // this call's parameters.
  auto isEvent = [](UINT32 type, EFI_EVENT_NOTIFY notify, EFI_EVENT_NOTIFY context) {
    return [=](const Seen& s) {
      return s.kind == Seen::kCreateEvent && s.type == type && s.notify == notify &&
             s.context == reinterpret_cast<VOID*>(context);
    };
  };
  const int locate =
      log.Find([](const Seen& s) { return s.kind == Seen::kLocate && IsGuid(&s.guid, kStatusCodeGuid); });
  const int exitEvent =
      log.Find(isEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, &LibraryExitBootServicesStep, &OnExitBootServices));
  const int addressEvent =
      log.Find(isEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, &LibraryVirtualAddressChangeStep, &OnVirtualAddressChange));
  const int start = log.Find([](const Seen& s) { return s.kind == Seen::kReport && s.type == kProgressStart; });
  // Library start-up takes the certificate reader's pool and the append buffer of key data first;
  // the driver's own pages follow.
  const int poolPages = log.Find([](const Seen& s) { return s.kind == Seen::kAllocatePages; });
  // Page allocations are told apart only by their position in the log. A further allocation during
  // library start-up would shift these indexes, which the size checks below would bring to light.
  const int bufferPages = log.Find([](const Seen& s) { return s.kind == Seen::kAllocatePages; }, poolPages + 1);
  const int firstPages = log.Find([](const Seen& s) { return s.kind == Seen::kAllocatePages; }, bufferPages + 1);
  // The GPNV area's record and its compaction buffer are the library start-up's runtime pool; the
  // communication buffer is the driver entry's.
  const auto runtimePool = [](const Seen& s) {
    return s.kind == Seen::kAllocatePool && s.memory == EfiRuntimeServicesData;
  };
  // The same holds for the runtime pool: first the GPNV record, then its compaction buffer, then
  // the communication buffer. A new runtime pool allocation in between would need its own search
  // here.
  const int gpnvArea = log.Find(runtimePool);
  const int gpnvBuffer = log.Find(runtimePool, gpnvArea + 1);
  const int commBuffer = log.Find(runtimePool, gpnvBuffer + 1);
  const int handoff =
      log.Find([](const Seen& s) { return s.kind == Seen::kRegisterNotify && IsGuid(&s.guid, kOsHandoffGuid); });
  const int readyToLock =
      log.Find([](const Seen& s) { return s.kind == Seen::kRegisterNotify && IsGuid(&s.guid, kReadyToLockGuid); });
  const int variableArch =
      log.Find([](const Seen& s) { return s.kind == Seen::kInstalled && IsGuid(&s.guid, kVariableArchGuid); });
  const int counterArch =
      log.Find([](const Seen& s) { return s.kind == Seen::kInstalled && IsGuid(&s.guid, kMonotonicCounterArchGuid); });
  // Here the size and the memory type identify the buffer. Its 32768 bytes are also the limit that
  // the OruPeiVarStr tests probe.
  const int namesBuffer = log.Find([](const Seen& s) {
    return s.kind == Seen::kAllocatePool && s.memory == EfiBootServicesData && s.size == 32768;
  });

  const std::vector<std::pair<const char*, int>> order = {
      {"certificate reader's pool", poolPages},
      {"append buffer of key data", bufferPages},
      {"GPNV area record", gpnvArea},
      {"GPNV compaction buffer", gpnvBuffer},
      {"status code protocol located", locate},
      {"exit-boot-services event", exitEvent},
      {"virtual-address-change event", addressEvent},
      {"progress code 0x03108000", start},
      {"first runtime pages (store set-up)", firstPages},
      {"communication buffer", commBuffer},
      {"OS hand-off notification", handoff},
      {"ready-to-lock notification", readyToLock},
      {"variable architectural protocols", variableArch},
      {"monotonic counter architectural protocol", counterArch},
      {"OruPeiVarStr buffer", namesBuffer},
  };
  // Comparing each step with its neighbour is enough to fix the whole sequence. The check for -1
  // comes first, so a step that never happened is reported as such and not as one out of order.
  for (size_t i = 0; i < order.size(); ++i) {
    ASSERT_GE(order[i].second, 0) << order[i].first << " never happened";
    if (i > 0) {
      EXPECT_GT(order[i].second, order[i - 1].second) << order[i].first << " before " << order[i - 1].first;
    }
  }
  // The searches above went by position, so the sizes confirm that the allocations found are the
  // ones the table names.
  EXPECT_EQ(seen[static_cast<size_t>(poolPages)].size, EFI_SIZE_TO_PAGES(X509_POOL_SIZE));
  EXPECT_EQ(seen[static_cast<size_t>(poolPages)].memory, EfiRuntimeServicesData);
  EXPECT_EQ(seen[static_cast<size_t>(bufferPages)].size, EFI_SIZE_TO_PAGES(AUTH_APPEND_BUFFER_SIZE));
  EXPECT_EQ(seen[static_cast<size_t>(gpnvBuffer)].size, GPNV_AREA_SIZE);
  EXPECT_EQ(seen[static_cast<size_t>(exitEvent)].tpl, static_cast<EFI_TPL>(TPL_CALLBACK));
  EXPECT_EQ(seen[static_cast<size_t>(addressEvent)].tpl, static_cast<EFI_TPL>(TPL_CALLBACK));
  EXPECT_EQ(seen[static_cast<size_t>(start)].codeType, EFI_PROGRESS_CODE);

  // The mailbox is published after the buffer and before anything that lets callers in.
  EXPECT_FALSE(seen[static_cast<size_t>(commBuffer)].mailbox);
  EXPECT_FALSE(seen[static_cast<size_t>(commBuffer)].entries);
  EXPECT_TRUE(seen[static_cast<size_t>(handoff)].mailbox);
  EXPECT_FALSE(seen[static_cast<size_t>(readyToLock)].entries) << "service entries stored before step 13";
  // The variable protocols announce entries that are in place, before HwErrRecSupport and the
  // counter; the counter protocol comes after the counter moved on.
  const Seen& vars = seen[static_cast<size_t>(variableArch)];
  EXPECT_TRUE(vars.entries);
  EXPECT_FALSE(vars.hwErrRecSupport);
  EXPECT_FALSE(vars.counterServices);
  EXPECT_FALSE(vars.counterVariable);
  const Seen& counter = seen[static_cast<size_t>(counterArch)];
  EXPECT_TRUE(counter.hwErrRecSupport);
  EXPECT_TRUE(counter.counterServices);
  EXPECT_TRUE(counter.counterVariable) << "GetNextHighMonotonicCount runs before the counter protocol";
  for (int at : {variableArch, counterArch}) {
    // The optional must hold something before it is dereferenced. A null inside it is the expected
    // result, while an empty optional would mean that the protocol was not there when its
    // notification ran.
    ASSERT_TRUE(seen[static_cast<size_t>(at)].installedInterface.has_value());
    EXPECT_EQ(*seen[static_cast<size_t>(at)].installedInterface, nullptr) << "installed with a NULL interface";
  }
}

// ---- What a successful entry publishes ----

TEST(DriverEntryTest, PublishesServicesProtocolsAndVariables) {
  Boot boot;
  gDriverState.Forwarding.State = {0x5A, 0x03};  // left over by nobody; the entry clears both bytes
  ASSERT_EQ(boot.Load(), EFI_SUCCESS);
  EXPECT_EQ(boot.codes().Count(EFI_PROGRESS_CODE, kProgressStart), 1u);

  EXPECT_TRUE(EntriesPlaced());
  EXPECT_EQ(boot.Rt()->GetNextHighMonotonicCount, &::GetNextHighMonotonicCount);
  EFI_GET_NEXT_MONOTONIC_COUNT count = nullptr;
  std::memcpy(&count, &boot.platform().BootServices()->GetNextMonotonicCount, sizeof(count));
  EXPECT_EQ(count, &::GetNextMonotonicCount);

  ProtocolRegistry& protocols = boot.platform().Protocols();
  for (const EFI_GUID& guid : {kVariableArchGuid, kVariableWriteArchGuid, kMonotonicCounterArchGuid}) {
    EXPECT_EQ(protocols.CountInstalled(guid), 1u) << FormatGuid(guid);
    EXPECT_EQ(protocols.Find(guid), std::optional<VOID*>(nullptr)) << FormatGuid(guid) << " has a NULL interface";
  }
  ASSERT_EQ(protocols.HandlesWith(kVariableArchGuid).size(), 1u);
  // The two variable protocols share one handle, while the counter protocol sits on a handle of
  // its own.
  EXPECT_EQ(protocols.HandlesWith(kVariableArchGuid), protocols.HandlesWith(kVariableWriteArchGuid));
  EXPECT_NE(protocols.HandlesWith(kVariableArchGuid), protocols.HandlesWith(kMonotonicCounterArchGuid));

  std::vector<uint8_t> value;
  UINT32 attributes = 0;
  ASSERT_EQ(boot.Get(u"HwErrRecSupport", EFI_GLOBAL_VARIABLE, &value, &attributes), EFI_SUCCESS);
  EXPECT_EQ(attributes, 0x07u);
  EXPECT_EQ(value, Le16(1));

  ASSERT_EQ(boot.Get(u"NvramMailBox", kMailboxGuid, &value, &attributes), EFI_SUCCESS);
  // The mailbox is volatile and has boot service access only, which suits its content: three
  // addresses that hold for this boot alone.
  EXPECT_EQ(attributes, 0x02u);
  EXPECT_EQ(value, Concat({Le64(reinterpret_cast<UINTN>(&gDriverState.StoreTable)),
                           Le64(reinterpret_cast<UINTN>(&ConnectSmmForwarding)),
                           Le64(reinterpret_cast<UINTN>(&gDriverState.Forwarding.State))}));
  EXPECT_EQ(gDriverState.Forwarding.State.SmmReady, 0);
  EXPECT_EQ(gDriverState.Forwarding.State.StoresChanged, 0);

  ASSERT_NE(gDriverState.Guard.CriticalSection, nullptr);
  // Read as a little-endian number, the bytes 5F 43 53 5F ("_CS_") give 0x5F53435F.
  EXPECT_EQ(gDriverState.Guard.CriticalSection->Signature, 0x5F53435Fu);
  EXPECT_EQ(gDriverState.Guard.CriticalSection->Owned, 0);
  EXPECT_EQ(boot.platform().Failures(), 0u);
}

TEST(DriverEntryTest, ReadyToLockNotificationForwardsWrites) {
  Boot boot;
  ASSERT_EQ(boot.Load(), EFI_SUCCESS);
  EXPECT_EQ(gDriverState.Flags.WritesForwarded, 0);
  // The entry registered a notification for this protocol, so installing it is enough to set off
  // the switch. No driver function is called directly.
  boot.platform().InstallProtocol(kReadyToLockGuid, nullptr);
  EXPECT_EQ(gDriverState.Flags.WritesForwarded, 1);
  EXPECT_EQ(gDriverState.Flags.LockingEnabled, 1);
}

TEST(DriverEntryTest, EveryBootAdvancesTheHighCountOnce) {
  std::vector<uint8_t> flash(Boot::kBlankFlashSize, 0xFF);
  for (uint32_t boots = 1; boots <= 3; ++boots) {
    SCOPED_TRACE(testing::Message() << "boot " << boots);
    Boot boot(flash);
    ASSERT_EQ(boot.Load(), EFI_SUCCESS);
    std::vector<uint8_t> value;
    ASSERT_EQ(boot.Get(u"MonotonicCounter", kDriverVariableGuid, &value), EFI_SUCCESS);
    EXPECT_EQ(value, Le32(boots));
    // The flash image is the only thing carried over, so a count of 3 in the third boot proves
    // that each earlier boot stored its own step.
    flash = boot.device().Frozen();
  }
}

// ---- Failing steps ----

// AllocatePool of runtime memory fails: the communication buffer is the driver's only such pool.
EFI_ALLOCATE_POOL gPoolBehind = nullptr;
// Only runtime data allocations are refused; other memory types go to the saved function.
// gPoolBehind must therefore be set before this function is put into the table.
EFI_STATUS EFIAPI NoRuntimePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  if (type == EfiRuntimeServicesData) return EFI_OUT_OF_RESOURCES;
  return gPoolBehind(type, size, buffer);
}

struct FailureRow {
  const char* name;
  // The image comes from a function because making it may take a whole boot of its own. The loop
  // calls it before building the row's Boot, so the two do not use gDriverState at the same time.
  std::function<std::vector<uint8_t>()> flash;
  std::function<void(Boot&)> arrange;
  // False lets a row bring its own set-up HOB in arrange instead of the one the fixture would add.
  bool nvramHob;
  EFI_STATUS returned;
  bool storesExist;
};

TEST(DriverEntryFailureTest, FailedStepReturnsItsErrorAndInstallsNothing) {
  const std::vector<FailureRow> rows = {
      {"SetUpStores: the set-up HOB names no main area",
       [] { return std::vector<uint8_t>(Boot::kBlankFlashSize, 0xFF); },
       [](Boot& boot) { boot.hobs().AddGuidHob(kNvramHobGuid, NvramHobData(0, 0, 0x10000, 0)); }, false,
       EFI_INVALID_PARAMETER, false},
      {"SetUpCommBuffer: no runtime pool", [] { return std::vector<uint8_t>(Boot::kBlankFlashSize, 0xFF); },
       [](Boot& boot) {
         gPoolBehind = boot.platform().BootServices()->AllocatePool;
         boot.platform().BootServices()->AllocatePool = &NoRuntimePool;
       },
       true, EFI_OUT_OF_RESOURCES, true},
      {"mailbox: an NvramMailBox in flash that cannot be deleted",
       [] {
         return FlashAfterBoot([](Boot& b) {
           // The earlier boot's entry has already published a volatile mailbox under this name. It
           // is deleted first, since a variable cannot be rewritten with different attributes.
           ASSERT_EQ(b.Set(u"NvramMailBox", kMailboxGuid, 0, {}), EFI_SUCCESS);
           ASSERT_EQ(b.Set(u"NvramMailBox", kMailboxGuid, 0x07, ByteVec(24, 0x11)), EFI_SUCCESS);
         });
       },
       [](Boot& boot) { boot.flash().FailEnableWrites(1, 1000); }, true, EFI_DEVICE_ERROR, true},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    BootOptions options;
    options.nvram_hob = row.nvramHob;
    const std::vector<uint8_t> flash = row.flash();
    // An image from an earlier boot already holds the HwErrRecSupport which that boot stored. The
    // check that the variable is missing can therefore be made only on flash that started blank.
    const bool flashUsed = std::any_of(flash.begin(), flash.end(), [](uint8_t b) { return b != 0xFF; });
    Boot boot(flash, options);
    // The counts are taken before the entry runs and compared afterwards, so events and
    // registrations that the simulated platform already has do not disturb the result.
    SimEvents& events = boot.platform().Events();
    const size_t liveBefore = events.LiveEvents();
    const size_t exitBefore = events.GroupSize(SimEvents::kExitBootServicesGroup);
    const size_t addressBefore = events.GroupSize(SimEvents::kVirtualAddressChangeGroup);
    const size_t registrationsBefore = boot.platform().Protocols().LiveRegistrations();
    const EFI_RUNTIME_SERVICES before = *boot.Rt();
    row.arrange(boot);

    EXPECT_EQ(boot.Load(), row.returned);
    // The real allocator goes back right after the entry, so the loader steps below run on an
    // ordinary table. Clearing the pointer keeps the next row from restoring a function it did not
    // replace.
    if (gPoolBehind != nullptr) {
      boot.platform().BootServices()->AllocatePool = gPoolBehind;
      gPoolBehind = nullptr;
    }
    EXPECT_EQ(gDriverState.StoreTable.NvStore != nullptr, row.storesExist);
    EXPECT_EQ(std::memcmp(boot.Rt(), &before, sizeof(before)), 0) << "the runtime services table changed";
    for (const EFI_GUID& guid : {kVariableArchGuid, kVariableWriteArchGuid, kMonotonicCounterArchGuid}) {
      EXPECT_EQ(boot.platform().Protocols().CountInstalled(guid), 0u) << FormatGuid(guid);
    }
    EXPECT_EQ(boot.platform().Protocols().LiveRegistrations(), registrationsBefore) << "a notification was registered";
    if (row.storesExist && !flashUsed) {
      EXPECT_FALSE(LocalExists(u"HwErrRecSupport", EFI_GLOBAL_VARIABLE));
    }
    // Firmware unloads an image whose entry failed: the release step closed every event of the
    // library start-up and the entry its own two, so nothing is left that would run its code.
    EXPECT_EQ(events.LiveEvents(), liveBefore);
    EXPECT_EQ(events.GroupSize(SimEvents::kExitBootServicesGroup), exitBefore);
    EXPECT_EQ(events.GroupSize(SimEvents::kVirtualAddressChangeGroup), addressBefore);
    // The end of boot services goes on without the driver.
    EXPECT_EQ(boot.platform().LoaderExitBootServices(), EFI_SUCCESS);
    EXPECT_EQ(boot.platform().LoaderSetVirtualAddressMap(), EFI_SUCCESS);
    EXPECT_EQ(boot.platform().Failures(), 0u);
  }
}

// ---- The Setup size check ----

struct SetupRow {
  const char* name;
  std::optional<size_t> setupSize;  // stored in an earlier boot
  const EFI_GUID* guid;
  bool rebuilt;
};

TEST(DriverEntrySetupCheckTest, SetupOfAnotherSizeRebuildsFromTheFirmwareDefaults) {
  // Only a Setup under its own GUID with a size other than 151 bytes triggers the rebuild. The
  // rows sit on both sides of that size and show that a missing variable, or one of 150 bytes
  // under another GUID, does not count.
  const std::vector<SetupRow> rows = {
      {"no Setup", std::nullopt, &kSetupGuid, false},
      {"151 bytes", 151, &kSetupGuid, false},
      {"150 bytes", 150, &kSetupGuid, true},
      {"152 bytes", 152, &kSetupGuid, true},
      {"1 byte", 1, &kSetupGuid, true},
      {"150 bytes under another GUID", 150, &kVendorGuidA, false},
  };
  for (const SetupRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> flash = FlashAfterBoot([&](Boot& b) {
      // A defaults image is left in flash as well. The count of volume reads below then shows that
      // the rebuild turns to the firmware even though this copy is at hand.
      ASSERT_EQ(b.Set(u"StdDefaults", kDefaultsVariableGuid, 0x03, SmallDefaultsImage()), EFI_SUCCESS);
      if (row.setupSize) {
        ASSERT_EQ(b.Set(u"Setup", *row.guid, 0x07, ByteVec(*row.setupSize, 0x5E)), EFI_SUCCESS);
      }
    });
    FirmwareVolume volume;  // without a defaults file: the rebuild gives up, the entry goes on
    Boot boot(flash);
    volume.Install(boot.platform());
    ASSERT_EQ(boot.Load(), EFI_SUCCESS);
    EXPECT_EQ(boot.codes().Count(EFI_PROGRESS_CODE, kProgressRebuild), row.rebuilt ? 1u : 0u);
    size_t defaultsReads = 0;
    for (const FirmwareVolume::Call& call : volume.Calls()) {
      // Other reads from the volume are ignored; only a raw section of the defaults file counts.
      if (IsGuid(&call.nameGuid, kDefaultsFileGuid) && call.sectionType == EFI_SECTION_RAW) ++defaultsReads;
    }
    EXPECT_EQ(defaultsReads, row.rebuilt ? 1u : 0u) << "the rebuild reads its defaults from the firmware";
    // With no defaults file to be found the rebuild changes nothing, so the stored Setup keeps its
    // size even in the rows that started one.
    if (row.setupSize) {
      std::vector<uint8_t> value;
      EXPECT_EQ(boot.Get(u"Setup", *row.guid, &value), EFI_SUCCESS);
      EXPECT_EQ(value.size(), *row.setupSize);
    }
  }
}

// ---- The mailbox ----

TEST(DriverEntryMailboxTest, MailboxStoredWithOtherAttributesIsReplaced) {
  // Both values include the non-volatile bit, so the stored mailbox is still in flash when the
  // next boot wants to publish its volatile one with 0x02.
  for (UINT32 stored : {0x03u, 0x07u}) {
    SCOPED_TRACE(testing::Message() << "stored with 0x" << std::hex << stored);
    std::vector<uint8_t> flash = FlashAfterBoot([&](Boot& b) {
      // The mailbox from that boot's own entry has to go first, or the write with other attributes
      // would be refused.
      ASSERT_EQ(b.Set(u"NvramMailBox", kMailboxGuid, 0, {}), EFI_SUCCESS);
      ASSERT_EQ(b.Set(u"NvramMailBox", kMailboxGuid, stored, ByteVec(24, 0x11)), EFI_SUCCESS);
    });
    Boot boot(flash);
    ASSERT_EQ(boot.Load(), EFI_SUCCESS);
    std::vector<uint8_t> value;
    UINT32 attributes = 0;
    ASSERT_EQ(boot.Get(u"NvramMailBox", kMailboxGuid, &value, &attributes), EFI_SUCCESS);
    EXPECT_EQ(attributes, 0x02u) << "the stored one is gone";
    EXPECT_EQ(value, Concat({Le64(reinterpret_cast<UINTN>(&gDriverState.StoreTable)),
                             Le64(reinterpret_cast<UINTN>(&ConnectSmmForwarding)),
                             Le64(reinterpret_cast<UINTN>(&gDriverState.Forwarding.State))}));
    EXPECT_TRUE(EntriesPlaced());
  }
}

// ---- Authenticated-write attribute by system table revision ----

TEST(DriverEntryRevisionTest, AuthenticatedWriteAccessRefusedFromUefi270) {
  struct Row {
    UINT32 revision;
    bool refused;
  };
  // The upper half of the revision is the major number and the lower half the minor one in
  // hundredths: 0x46 is 70, so 0x00020046 means 2.70. The row with 0x45 (2.69) sits just below the
  // limit and must still be accepted.
  for (const Row& row :
       {Row{0x0002003C, false}, Row{0x00020045, false}, Row{0x00020046, true}, Row{0x00020050, true}}) {
    SCOPED_TRACE(testing::Message() << "revision 0x" << std::hex << row.revision);
    Boot boot;
    boot.platform().SetSystemTableRevision(row.revision);
    ASSERT_EQ(boot.Load(), EFI_SUCCESS);
    UINT64 maximum = 0, remaining = 0, largest = 0;
    EXPECT_EQ(
        boot.Rt()->QueryVariableInfo(0x07 | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, &maximum, &remaining, &largest),
        row.refused ? EFI_UNSUPPORTED : EFI_SUCCESS);
    // The same query without the authenticated bit must go through for each revision, which shows
    // that the refusal comes from that bit alone.
    EXPECT_EQ(boot.Rt()->QueryVariableInfo(0x07, &maximum, &remaining, &largest), EFI_SUCCESS);
  }
}

// ---- The status-code function ----

TEST(DriverEntryStatusCodeTest, ProtocolIsLookedForUntilTheLibraryExitStep) {
  struct Row {
    const char* name;
    bool handoff;  // OS_HANDOFF_PROTOCOL installed: boot services are still there
    bool exitBootServices;
    EFI_STATUS returned;
  };
  for (const Row& row : {Row{"before any transition", false, false, EFI_SUCCESS},
                         Row{"after the OS hand-off protocol", true, false, EFI_SUCCESS},
                         Row{"after ExitBootServices", false, true, EFI_UNSUPPORTED}}) {
    SCOPED_TRACE(row.name);
    BootOptions options;
    // The boot starts without the status code protocol, so the entry finds none and its pointer
    // stays null. Only then does a later report have to look for the protocol again.
    options.status_codes = false;
    Boot boot(std::vector<uint8_t>(Boot::kBlankFlashSize, 0xFF), options);
    ASSERT_EQ(boot.Load(), EFI_SUCCESS);
    ASSERT_EQ(gDriverState.StatusCode.Protocol, nullptr);
    // The failed lookup must not be remembered as final: in the first two rows the report made
    // after the protocol is installed has to get through.
    EXPECT_NE(ReportStatusCode(EFI_PROGRESS_CODE, 0x03108077), EFI_SUCCESS) << "no protocol yet";
    boot.InstallStatusCodes();
    // The hand-off notification alone does not end the lookup, because boot services can still be
    // called at that point. Only the ExitBootServices row expects EFI_UNSUPPORTED, with nothing
    // reaching the protocol.
    if (row.handoff) boot.platform().InstallProtocol(kOsHandoffGuid, nullptr);
    if (row.exitBootServices) {
      ASSERT_EQ(boot.platform().LoaderExitBootServices(), EFI_SUCCESS);
    }
    EXPECT_EQ(ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_MAJOR, kFlashFailure), row.returned);
    EXPECT_EQ(boot.codes().Count(EFI_ERROR_CODE | EFI_ERROR_MAJOR, kFlashFailure),
              row.returned == EFI_SUCCESS ? 1u : 0u);
    EXPECT_EQ(boot.platform().Failures(), 0u) << "no boot service after ExitBootServices";
  }
}

// ---- OruPeiVarStr ----

struct NamesRow {
  const char* name;
  std::vector<ByteVec> hobs;       // one record each, in list order
  std::optional<ByteVec> records;  // what follows the Count field; none: nothing written
  uint16_t count;
};

// A name of Units UTF-16 units (NUL not counted) filled with Fill.
std::u16string LongName(size_t units, char16_t fill) { return std::u16string(units, fill); }

TEST(PeiVariableNamesTest, RecordsOneEntryPerNameAndGuid) {
  const ByteVec a = PeiRecord(u"PeiVar", kVendorGuidA);
  const ByteVec b = PeiRecord(u"PeiVar", kVendorGuidB);
  const ByteVec other = PeiRecord(u"Other", kVendorGuidA);
  // This name has its NUL and a NameSize of 8, unlike the unterminated one below with 6. Both
  // start like "PeiVar", so a comparison that stops at the shorter length would wrongly merge
  // them.
  const ByteVec prefix = PeiRecord(u"Pei", kVendorGuidA);
  // "Pei" without its NUL: NameSize 6 covers the three units only.
  const ByteVec unterminated = Concat({Le16(6), GuidBytes(kVendorGuidA), Utf16Bytes(u"Pei")});
  // 2 + two records of 18 + NameSize bytes = 32768 exactly, then one byte pair more.
  const ByteVec half1 = PeiRecord(LongName(8181, u'x'), kVendorGuidA);  // NameSize 16364
  // Worked out in full: the records take 18 + 16364 = 16382 and 18 + 16366 = 16384 bytes, and with
  // the 2-byte count that makes 32768. One more unit in the second name gives 32770, which no
  // longer fits.
  const ByteVec half2 = PeiRecord(LongName(8182, u'y'), kVendorGuidA);  // NameSize 16366
  const ByteVec half2Longer = PeiRecord(LongName(8183, u'y'), kVendorGuidA);
  // Records are the same when the GUID and the name up to its NUL agree, and the first one is
  // kept. That is why the record with an extra "Z" disappears, while names of different length
  // stay apart. In the last row dropping the repeat would bring the total back to 32768, but the
  // sum is taken before that.
  const std::vector<NamesRow> rows = {
      {"one HOB", {a}, a, 1},
      {"same name and GUID twice", {a, a}, a, 1},
      {"same name under two GUIDs", {a, b}, Concat({a, b}), 2},
      {"two names", {a, other, a}, Concat({a, other}), 2},
      {"a name that is a prefix of another", {a, prefix}, Concat({a, prefix}), 2},
      {"a name without its NUL, then a longer one that starts the same", {unterminated, a},
       Concat({unterminated, a}), 2},
      {"a longer name, then one without its NUL that starts the same", {a, unterminated},
       Concat({a, unterminated}), 2},
      {"same name, the second NameSize covering a unit after the NUL",
       {a, PeiRecord(u"PeiVar", kVendorGuidA, u"Z")},
       a,
       1},
      {"exactly 32768 bytes", {half1, half2}, Concat({half1, half2}), 2},
      {"32770 bytes", {half1, half2Longer}, std::nullopt, 0},
      {"a third record past the limit", {half1, half2, a}, std::nullopt, 0},
      {"past the limit with a repeated record: the size is judged first", {half1, half2, half1}, std::nullopt, 0},
  };
  for (const NamesRow& row : rows) {
    SCOPED_TRACE(row.name);
    BootOptions options;
    // Each record is added twice below, once under a foreign GUID. Three records of about 16 KB
    // each come to nearly 100 KB, so the list needs the extra room.
    options.hob_capacity = 256 * 1024;
    Boot boot(std::vector<uint8_t>(Boot::kBlankFlashSize, 0xFF), options);
    // Other HOBs in between are passed over.
    boot.hobs().AddHob(0x0003, ByteVec(40, 0));
    for (const ByteVec& record : row.hobs) {
      boot.hobs().AddGuidHob(kPeiNameHobGuid, record);
      // The copy under another GUID must be ignored. Removing duplicates would hide a mistake in
      // most rows, but in the row of exactly 32768 bytes the copies would push the sum past the
      // limit.
      boot.hobs().AddGuidHob(kVendorGuidC, record);
    }
    ASSERT_EQ(boot.Load(), EFI_SUCCESS);
    std::vector<uint8_t> value;
    UINT32 attributes = 0;
    const EFI_STATUS status = boot.Get(u"OruPeiVarStr", kDriverVariableGuid, &value, &attributes);
    // Past the limit nothing is stored at all, neither a shortened list nor an empty one.
    if (!row.records) {
      EXPECT_EQ(status, EFI_NOT_FOUND);
      continue;
    }
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(attributes, 0x03u);
    // The value is the 16-bit count followed by the records byte for byte as they were reported,
    // each with its own NameSize and GUID.
    EXPECT_EQ(value, Concat({Le16(row.count), *row.records}));
    EXPECT_TRUE(boot.platform().Memory().AllBootTimeFreed()) << "the collection buffer was not freed";
  }
}

TEST(PeiVariableNamesTest, WrittenAndDeletedByTurnsAndKeptWithoutHobs) {
  const ByteVec record = PeiRecord(u"PeiVar", kVendorGuidA);
  const ByteVec written = Concat({Le16(1), record});
  struct Step {
    bool hob;
    std::optional<ByteVec> after;  // OruPeiVarStr after this boot's entry
  };
  // Only a boot with a HOB flips the state. The two boots without one must leave the stored value
  // alone, so the sixth boot still finds it and deletes it.
  const std::vector<Step> steps = {
      {true, written},       // nothing stored yet: written
      {true, std::nullopt},  // stored and a HOB: deleted, not written again
      {true, written},       // written again
      {false, written},      // no HOB: left as it is
      {false, written},     {true, std::nullopt},
  };
  std::vector<uint8_t> flash(Boot::kBlankFlashSize, 0xFF);
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "boot " << i + 1);
    Boot boot(flash);
    if (steps[i].hob) boot.hobs().AddGuidHob(kPeiNameHobGuid, record);
    ASSERT_EQ(boot.Load(), EFI_SUCCESS);
    std::vector<uint8_t> value;
    const EFI_STATUS status = boot.Get(u"OruPeiVarStr", kDriverVariableGuid, &value);
    if (steps[i].after) {
      ASSERT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(value, *steps[i].after);
    } else {
      EXPECT_EQ(status, EFI_NOT_FOUND);
    }
    // Each boot starts from the flash the previous one left, so the steps depend on their order
    // and cannot be run singly.
    flash = boot.device().Frozen();
  }
}

TEST(PeiVariableNamesTest, StoredValueThatFitsTheProbeIsReplaced) {
  // The probe reads at most 8 bytes: a value that fits is not taken as an earlier record.
  std::vector<uint8_t> flash = FlashAfterBoot(
      [](Boot& b) { ASSERT_EQ(b.Set(u"OruPeiVarStr", kDriverVariableGuid, 0x03, Le16(0)), EFI_SUCCESS); });
  // For comparison, a real record of this name takes 2 + 32 = 34 bytes and would not fit the
  // probe, so the entry would delete it. The two bytes stored above do fit, and the new record is
  // written in their place.
  const ByteVec record = PeiRecord(u"PeiVar", kVendorGuidA);
  Boot boot(flash);
  boot.hobs().AddGuidHob(kPeiNameHobGuid, record);
  ASSERT_EQ(boot.Load(), EFI_SUCCESS);
  std::vector<uint8_t> value;
  ASSERT_EQ(boot.Get(u"OruPeiVarStr", kDriverVariableGuid, &value), EFI_SUCCESS);
  EXPECT_EQ(value, Concat({Le16(1), record}));
}

}  // namespace
}  // namespace nvram_test
