/*
 * Builds a simulated UEFI firmware in one process and carries it through boot, exit from boot
 * services and the move to virtual addresses. The table entries are static functions with no
 * object argument, so each finds the live platform through Live() and passes the work to the
 * memory, event, protocol or clock model, adding the checks that depend on the boot phase. That
 * phase is a set of flags which ExitBootServices and SetVirtualAddressMap advance in that order.
 * Code that edits the system table must finish with UpdateSystemTable or SetHeader, because the
 * header carries a CRC over the whole table.
 */
#include "sim/sim_platform.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/nvram_assert.h"
#include "platform/platform_services.h"
#include "sim/hob_list.h"

namespace {

// A broken invariant of the driver ends the process with the place it was stated, so that the
// test, fuzzer or tool run that reached it fails loudly.
void AbortOnAssertion(const char *File, UINT32 Line, const char *Condition) {
  std::fprintf(stderr, "%s:%u: driver invariant broken: %s\n", File, static_cast<unsigned>(Line), Condition);
  std::abort();
}

// The bool exists for the side effect of its initialiser: the comma expression stores the handler
// in gAssertionHandler and then yields true. It runs during static initialisation, so no test or
// tool has to install the handler itself.
[[maybe_unused]] const bool kAssertionHandlerInstalled = (gAssertionHandler = AbortOnAssertion, true);

// CRC-32 (IEEE 802.3, reflected), as the table headers carry it.
UINT32 Crc32(const void *data, size_t size) {
  // Works bit by bit without a lookup table. In the inner loop 0u - (crc & 1u) is all ones when
  // the low bit is set and zero otherwise, so the polynomial is mixed in only for a set bit. The
  // ASCII digits "123456789" give 0xCBF43926, and a size of 0 gives 0, the complement of the
  // untouched start value.
  const auto *bytes = static_cast<const UINT8 *>(data);
  UINT32 crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Table must begin its layout with a member named Hdr. The CRC is taken over the full structure,
// pointers included, so any later change to a field makes it stale until this runs again.
template <typename Table>
void SetHeader(Table &table, UINT64 signature, UINT32 revision) {
  table.Hdr.Signature = signature;
  table.Hdr.Revision = revision;
  table.Hdr.HeaderSize = sizeof(Table);
  table.Hdr.Reserved = 0;
  // The checksum covers its own field, which has to be zero while it is computed. Without this, a
  // second call on the same table would mix the old CRC into the new one.
  table.Hdr.CRC32 = 0;
  table.Hdr.CRC32 = Crc32(&table, sizeof(Table));
}

// Dereferences Current() unchecked, so every caller needs a live platform. ReportTrap tests for
// null itself because a trap can be reached through a kept table pointer.
SimPlatform &Live() { return *SimPlatform::Current(); }

[[noreturn]] void Abort(const std::string &message) {
  std::fprintf(stderr, "simulated platform: %s\n", message.c_str());
  std::abort();
}

// A trap for one slot of the boot services table, of the slot's own type, that reports the call.
void ReportTrap(const char *service) {
  const std::string message = std::string("boot service ") + service + " called after ExitBootServices";
  if (SimPlatform *p = SimPlatform::Current()) {
    p->Fail(message);
  } else {
    Abort(message);
  }
}

// ReportTrap comes back here when a failure hook is set and returns, so the caller still needs a
// result. Slots that return something other than a status, such as RaiseTPL, get the
// EFI_UNSUPPORTED bits converted to their own type; void slots just return.
template <typename R>
R TrapResult(const char *service) {
  ReportTrap(service);
  if constexpr (!std::is_void_v<R>) return static_cast<R>(EFI_UNSUPPORTED);
}

// The primary template is declared but never defined, so a slot whose type is not a function
// pointer matched below stops the build instead of getting a wrong trap.
template <typename Slot>
struct TrapOf;
// Taking the slot's type apart gives the trap the same signature and calling convention as the
// service it replaces, so a call through the table passes its arguments correctly. The service
// name is a template argument because a plain function pointer has no room to carry data.
template <typename R, typename... A>
struct TrapOf<R(EFIAPI *)(A...)> {
  template <const char *Service>
  static R EFIAPI Call(A...) {
    return TrapResult<R>(Service);
  }
};
// Variadic services, such as InstallMultipleProtocolInterfaces, have a different function type and
// need their own match. The extra arguments are never read.
template <typename R, typename... A>
struct TrapOf<R(EFIAPI *)(A..., ...)> {
  template <const char *Service>
  static R EFIAPI Call(A..., ...) {
    return TrapResult<R>(Service);
  }
};

template <typename Slot, const char *Service>
Slot MakeTrap() {
  if constexpr (std::is_same_v<Slot, VOID *>) {
    // A slot without a type here: whoever calls it casts it to the type it expects.
    return reinterpret_cast<VOID *>(&TrapOf<EFI_STATUS(EFIAPI *)()>::template Call<Service>);
  } else {
    return &TrapOf<Slot>::template Call<Service>;
  }
}

// Every slot of EFI_BOOT_SERVICES after the header, in table order.
// clang-format off
#define SIM_BOOT_SERVICE_SLOTS(X)                                                                                  \
  X(RaiseTPL) X(RestoreTPL) X(AllocatePages) X(FreePages) X(GetMemoryMap) X(AllocatePool) X(FreePool)             \
  X(CreateEvent) X(SetTimer) X(WaitForEvent) X(SignalEvent) X(CloseEvent) X(CheckEvent)                           \
  X(InstallProtocolInterface) X(ReinstallProtocolInterface) X(UninstallProtocolInterface) X(HandleProtocol)       \
  X(Reserved) X(RegisterProtocolNotify) X(LocateHandle) X(LocateDevicePath) X(InstallConfigurationTable)          \
  X(LoadImage) X(StartImage) X(Exit) X(UnloadImage) X(ExitBootServices) X(GetNextMonotonicCount) X(Stall)         \
  X(SetWatchdogTimer) X(ConnectController) X(DisconnectController) X(OpenProtocol) X(CloseProtocol)               \
  X(OpenProtocolInformation) X(ProtocolsPerHandle) X(LocateHandleBuffer) X(LocateProtocol)                        \
  X(InstallMultipleProtocolInterfaces) X(UninstallMultipleProtocolInterfaces) X(CalculateCrc32) X(CopyMem)         \
  X(SetMem) X(CreateEventEx)
// clang-format on

#define SIM_SLOT_NAME(slot) constexpr char kSlot##slot[] = #slot;
// Defines one named array per slot, for example kSlotStall holding "Stall". A string literal
// cannot be a template argument, but an array with static storage can, and that is how MakeTrap
// receives the name.
SIM_BOOT_SERVICE_SLOTS(SIM_SLOT_NAME)
#undef SIM_SLOT_NAME

#define SIM_SLOT_COUNT(slot) +1
static_assert(sizeof(EFI_BOOT_SERVICES) == sizeof(EFI_TABLE_HEADER) + (0 SIM_BOOT_SERVICE_SLOTS(SIM_SLOT_COUNT)) * 8,
              "every slot of the boot services table has a trap");
#undef SIM_SLOT_COUNT

// Overwrites every slot in the list, including those the constructor left null, so after exit a
// call to a service that was never implemented is reported by name as well.
void InstallTraps(EFI_BOOT_SERVICES &table) {
#define SIM_SLOT_TRAP(slot) table.slot = MakeTrap<decltype(table.slot), kSlot##slot>();
  SIM_BOOT_SERVICE_SLOTS(SIM_SLOT_TRAP)
#undef SIM_SLOT_TRAP
}

constexpr char16_t kFirmwareVendor[] = u"Simulated platform";

}  // namespace

SimPlatform::SimPlatform() {
  // Checked before current_ is written, so a refused second platform leaves the first one in place
  // and still reachable.
  if (current_ != nullptr) throw std::logic_error("only one SimPlatform may exist at a time");
  current_ = this;
  processor_.Install(hardware_);

  // The tables live in simulated runtime memory because they have to move with it. They are built
  // in place and never destroyed, which is why the type must be trivially destructible; the braces
  // zero every slot and configuration entry not filled in later.
  tables_ = new (memory_.AllocateFirmwareRuntime(sizeof(FirmwareTables))) FirmwareTables{};
  static_assert(std::is_trivially_destructible_v<FirmwareTables>);
  std::copy(std::begin(kFirmwareVendor), std::end(kFirmwareVendor), tables_->vendor);

  // The registry knows nothing of SimEvents and gets a callback instead, so protocol notifications
  // go through the same Signal as the SignalEvent service.
  protocols_.SetSignal([this](EFI_EVENT event) { events_.Signal(event); });

  // Slots not assigned here stay null from the member's initialiser until InstallTraps fills them.
  // A new service has to be assigned before the SetHeader call below, since the CRC covers the
  // pointers.
  bootServices_.RaiseTPL = RaiseTpl;
  bootServices_.RestoreTPL = RestoreTpl;
  bootServices_.AllocatePages = AllocatePages;
  bootServices_.FreePages = FreePages;
  bootServices_.GetMemoryMap = GetMemoryMap;
  bootServices_.AllocatePool = AllocatePool;
  bootServices_.FreePool = FreePool;
  bootServices_.CreateEvent = CreateEvent;
  bootServices_.SignalEvent = SignalEvent;
  bootServices_.CloseEvent = CloseEvent;
  bootServices_.InstallProtocolInterface = InstallProtocolInterface;
  bootServices_.HandleProtocol = HandleProtocol;
  bootServices_.RegisterProtocolNotify = RegisterProtocolNotify;
  bootServices_.ExitBootServices = ExitBootServices;
  bootServices_.LocateHandleBuffer = LocateHandleBuffer;
  bootServices_.LocateProtocol = LocateProtocol;
  bootServices_.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  bootServices_.CreateEventEx = CreateEventEx;
  SetHeader(bootServices_, EFI_BOOT_SERVICES_SIGNATURE, kUefiRevision);

  EFI_RUNTIME_SERVICES &runtime = tables_->runtime;
  runtime.GetTime = GetTime;
  runtime.SetVirtualAddressMap = SetVirtualAddressMap;
  runtime.ConvertPointer = ConvertPointer;
  SetHeader(runtime, EFI_RUNTIME_SERVICES_SIGNATURE, kUefiRevision);

  EFI_SYSTEM_TABLE &system = tables_->system;
  system.FirmwareVendor = tables_->vendor;
  system.FirmwareRevision = 0x00010000;
  system.RuntimeServices = &runtime;
  system.BootServices = &bootServices_;
  // The revision is stored first because UpdateSystemTable reads it back from the header and
  // passes it on unchanged, which lets SetSystemTableRevision survive later table updates.
  system.Hdr.Revision = kUefiRevision;
  UpdateSystemTable();

  imageHandle_ = protocols_.NewHandle();
  BindServiceTables();
}

void SimPlatform::BindServiceTables() {
  gImageHandle = imageHandle_;
  gST = &tables_->system;
  gBS = &bootServices_;
  gRT = &tables_->runtime;
}

// The members are destroyed after this body, when Current() is already null, so no member's
// destructor may call back into a service function.
SimPlatform::~SimPlatform() {
  gImageHandle = nullptr;
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
  current_ = nullptr;
}

EFI_HANDLE SimPlatform::InstallProtocol(const EFI_GUID &protocol, VOID *interface) {
  EFI_HANDLE handle = nullptr;
  protocols_.Install(&handle, &protocol, interface);
  return handle;
}

// Looks the GUID up among the entries in use, so a GUID occurs at most once. Replacing works even
// when all 64 entries are taken; only a new GUID then throws, before anything has changed. Only
// the pointer is stored, so the table itself stays the caller's.
void SimPlatform::AddConfigurationTable(const EFI_GUID &guid, VOID *table) {
  EFI_CONFIGURATION_TABLE *entries = tables_->configuration;
  EFI_CONFIGURATION_TABLE *end = entries + configurationEntries_;
  auto it =
      std::find_if(entries, end, [&](const EFI_CONFIGURATION_TABLE &e) { return GuidEqual(&e.VendorGuid, &guid); });
  if (it != end) {
    it->VendorTable = table;
  } else {
    if (configurationEntries_ == kMaxConfigurationTables) throw std::length_error("configuration table is full");
    entries[configurationEntries_++] = EFI_CONFIGURATION_TABLE{guid, table};
  }
  UpdateSystemTable();
}

// remove_if closes the gap and keeps the order of the others: removing B from A, B, C leaves A, C
// and a count of 2. The third slot keeps old contents, which the count hides. An unknown GUID
// returns false.
bool SimPlatform::RemoveConfigurationTable(const EFI_GUID &guid) {
  EFI_CONFIGURATION_TABLE *entries = tables_->configuration;
  EFI_CONFIGURATION_TABLE *end =
      std::remove_if(entries, entries + configurationEntries_,
                     [&](const EFI_CONFIGURATION_TABLE &e) { return GuidEqual(&e.VendorGuid, &guid); });
  const bool removed = end != entries + configurationEntries_;
  configurationEntries_ = static_cast<size_t>(end - entries);
  UpdateSystemTable();
  return removed;
}

void SimPlatform::InstallHobList(HobList &list) { AddConfigurationTable(HobList::kHobListGuid, list.Data()); }

void SimPlatform::SetSystemTableRevision(UINT32 revision) {
  tables_->system.Hdr.Revision = revision;
  UpdateSystemTable();
}

// Derives the count and pointer from configurationEntries_, with a null pointer for an empty
// table, then refreshes the CRC. The address comes from tables_, so it is physical before the
// virtual move and virtual after it.
void SimPlatform::UpdateSystemTable() {
  EFI_SYSTEM_TABLE &system = tables_->system;
  system.NumberOfTableEntries = configurationEntries_;
  system.ConfigurationTable = configurationEntries_ == 0 ? nullptr : tables_->configuration;
  SetHeader(system, EFI_SYSTEM_TABLE_SIGNATURE, system.Hdr.Revision);
}

// The count goes up before the hook runs, so the hook already sees this failure in Failures(). A
// hook may return, so callers must be ready to carry on and give an error themselves.
void SimPlatform::Fail(const std::string &message) {
  ++failures_;
  if (failureHook_) {
    failureHook_(message);
  } else {
    Abort(message);
  }
}

void SimPlatform::SignalReadyToBoot() { events_.SignalGroup(SimEvents::kReadyToBootGroup); }

// Goes through the system table instead of bootServices_, because the null pointer there is what
// tells a loader that boot services have ended.
EFI_STATUS SimPlatform::LoaderExitBootServices() {
  EFI_BOOT_SERVICES *bs = SystemTable()->BootServices;
  if (bs == nullptr) return EFI_UNSUPPORTED;
  UINTN size = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  // The first call passes size 0 to learn the size needed. The vector that takes the map is host
  // memory, so making room for it does not touch the simulated memory whose key was just read.
  EFI_STATUS status = bs->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version);
  std::vector<UINT8> map(size);
  if (status == EFI_BUFFER_TOO_SMALL) {
    status =
        bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), &key, &descriptorSize, &version);
  }
  if (status != EFI_SUCCESS) return status;
  return bs->ExitBootServices(imageHandle_, key);
}

// Lays the descriptors out at the stride the firmware reports, not at the structure size: with a
// 40-byte descriptor the stride is 48, so the second one starts at byte 48 and three take 144
// bytes.
EFI_STATUS SimPlatform::LoaderSetVirtualAddressMap() {
  const std::vector<EFI_MEMORY_DESCRIPTOR> runtime = memory_.RuntimeMemoryMap();
  std::vector<UINT8> map(runtime.size() * kDescriptorSize);
  for (size_t i = 0; i < runtime.size(); ++i) std::memcpy(&map[i * kDescriptorSize], &runtime[i], sizeof runtime[i]);
  auto *descriptors = map.empty() ? nullptr : reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data());
  return SystemTable()->RuntimeServices->SetVirtualAddressMap(map.size(), kDescriptorSize,
                                                              EFI_MEMORY_DESCRIPTOR_VERSION, descriptors);
}

// Called only once the map key has matched. The table object stays in place, so a driver that kept
// a pointer to it lands in a trap instead of in freed memory. Setting exited_ is what lets
// SetVirtualAddressMap run.
void SimPlatform::EndBootServices() {
  InstallTraps(bootServices_);
  tables_->system.BootServices = nullptr;
  UpdateSystemTable();
  exited_ = true;
}

// Consulted by the page and pool services before they touch memory. With a hook that returns, the
// false result makes them answer EFI_UNSUPPORTED and leave memory unchanged.
bool SimPlatform::MemoryServicesAllowed(const char *service) {
  if (!inExitNotifications_) return true;
  Fail(std::string("boot service ") + service + " called from an exit-boot-services notification");
  return false;
}

// Boot services.

EFI_TPL EFIAPI SimPlatform::RaiseTpl(EFI_TPL newTpl) { return Live().events_.RaiseTpl(newTpl); }

VOID EFIAPI SimPlatform::RestoreTpl(EFI_TPL oldTpl) { Live().events_.RestoreTpl(oldTpl); }

EFI_STATUS EFIAPI SimPlatform::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                             EFI_PHYSICAL_ADDRESS *memory) {
  SimPlatform &p = Live();
  if (!p.MemoryServicesAllowed("AllocatePages")) return EFI_UNSUPPORTED;
  return p.memory_.AllocatePages(type, memoryType, pages, memory);
}

EFI_STATUS EFIAPI SimPlatform::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  SimPlatform &p = Live();
  if (!p.MemoryServicesAllowed("FreePages")) return EFI_UNSUPPORTED;
  return p.memory_.FreePages(memory, pages);
}

// Reports runtime ranges only; boot-time memory does not appear in the map. Two ranges need 2 * 48
// = 96 bytes, so a buffer of 95 gets EFI_BUFFER_TOO_SMALL and the size 96.
EFI_STATUS EFIAPI SimPlatform::GetMemoryMap(UINTN *memoryMapSize, EFI_MEMORY_DESCRIPTOR *memoryMap, UINTN *mapKey,
                                            UINTN *descriptorSize, UINT32 *descriptorVersion) {
  SimPlatform &p = Live();
  if (memoryMapSize == nullptr) return EFI_INVALID_PARAMETER;
  const std::vector<EFI_MEMORY_DESCRIPTOR> runtime = p.memory_.RuntimeMemoryMap();
  const UINTN needed = runtime.size() * kDescriptorSize;
  // Written before the size check, so that a caller asking only for the size also learns the
  // stride and version.
  if (descriptorSize != nullptr) *descriptorSize = kDescriptorSize;
  if (descriptorVersion != nullptr) *descriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  if (*memoryMapSize < needed) {
    *memoryMapSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // These pointers are checked only after the size, which lets a size query pass a null map and
  // still get EFI_BUFFER_TOO_SMALL.
  if (memoryMap == nullptr || mapKey == nullptr || descriptorSize == nullptr || descriptorVersion == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto *bytes = reinterpret_cast<UINT8 *>(memoryMap);
  // Each stride is 8 bytes longer than the descriptor copied into it; clearing first keeps those
  // gaps at zero instead of whatever the caller's buffer held.
  std::memset(bytes, 0, needed);
  for (size_t i = 0; i < runtime.size(); ++i) std::memcpy(bytes + i * kDescriptorSize, &runtime[i], sizeof runtime[i]);
  *memoryMapSize = needed;
  *mapKey = p.memory_.MapKey();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimPlatform::AllocatePool(EFI_MEMORY_TYPE poolType, UINTN size, VOID **buffer) {
  SimPlatform &p = Live();
  if (!p.MemoryServicesAllowed("AllocatePool")) return EFI_UNSUPPORTED;
  return p.memory_.AllocatePool(poolType, size, buffer);
}

EFI_STATUS EFIAPI SimPlatform::FreePool(VOID *buffer) {
  SimPlatform &p = Live();
  if (!p.MemoryServicesAllowed("FreePool")) return EFI_UNSUPPORTED;
  return p.memory_.FreePool(buffer);
}

EFI_STATUS EFIAPI SimPlatform::CreateEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction,
                                           VOID *notifyContext, EFI_EVENT *event) {
  // CreateEvent and CreateEventEx share one Create; a null group is the only difference between
  // them.
  return Live().events_.Create(type, notifyTpl, notifyFunction, notifyContext, nullptr, event);
}

EFI_STATUS EFIAPI SimPlatform::CreateEventEx(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction,
                                             const VOID *notifyContext, const EFI_GUID *eventGroup, EFI_EVENT *event) {
  return Live().events_.Create(type, notifyTpl, notifyFunction, notifyContext, eventGroup, event);
}

EFI_STATUS EFIAPI SimPlatform::SignalEvent(EFI_EVENT event) { return Live().events_.Signal(event); }

EFI_STATUS EFIAPI SimPlatform::CloseEvent(EFI_EVENT event) {
  SimPlatform &p = Live();
  const EFI_STATUS status = p.events_.Close(event);
  // Registrations made for the event go with it, otherwise a later protocol installation would
  // signal a closed event. A failed close leaves them in place.
  if (status == EFI_SUCCESS) p.protocols_.DropRegistrations(event);
  return status;
}

EFI_STATUS EFIAPI SimPlatform::InstallProtocolInterface(EFI_HANDLE *handle, EFI_GUID *protocol,
                                                        EFI_INTERFACE_TYPE interfaceType, VOID *interface) {
  if (interfaceType != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  return Live().protocols_.Install(handle, protocol, interface);
}

EFI_STATUS EFIAPI SimPlatform::InstallMultipleProtocolInterfaces(EFI_HANDLE *handle, ...) {
  SimPlatform &p = Live();
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<std::pair<EFI_GUID *, VOID *>> pairs;
#if defined(__x86_64__)
  // On x86-64 the function uses the Microsoft calling convention, whose variable arguments are
  // laid out differently from the host's, so the ordinary va_list would read the wrong values
  // there.
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, handle);
#else
  va_list args;
  va_start(args, handle);
#endif
  for (;;) {
    EFI_GUID *protocol = __builtin_va_arg(args, EFI_GUID *);
    // The list ends at a null GUID, and the interface is read only after this test, so nothing
    // past the terminator is touched. A null interface is an ordinary value and does not end the
    // list.
    if (protocol == nullptr) break;
    VOID *interface = __builtin_va_arg(args, VOID *);
    pairs.emplace_back(protocol, interface);
  }
#if defined(__x86_64__)
  __builtin_ms_va_end(args);
#else
  va_end(args);
#endif

  // All or nothing: the notifications of the installations wait until every one is in place,
  // and find nothing when the call fails and takes them back.
  const EFI_TPL old = p.events_.RaiseTpl(std::max<EFI_TPL>(p.events_.CurrentTpl(), TPL_NOTIFY));
  // Works on a copy so that the caller's handle changes only on success. When it starts null, the
  // first installation fills it in and the remaining pairs go onto that same handle.
  EFI_HANDLE target = *handle;
  EFI_STATUS status = EFI_SUCCESS;
  size_t installed = 0;
  for (const auto &[protocol, interface] : pairs) {
    status = p.protocols_.Install(&target, protocol, interface);
    if (status != EFI_SUCCESS) break;
    ++installed;
  }
  if (status == EFI_SUCCESS) {
    *handle = target;
  } else {
    // Takes back only what this call added: if the third of three pairs fails, installed is 2 and
    // the first two are removed. The level is still raised here, so the waiting notifications run
    // only after the removal.
    for (size_t i = 0; i < installed; ++i) p.protocols_.Uninstall(target, *pairs[i].first);
  }
  p.events_.RestoreTpl(old);
  return status;
}

EFI_STATUS EFIAPI SimPlatform::HandleProtocol(EFI_HANDLE handle, EFI_GUID *protocol, VOID **interface) {
  return Live().protocols_.HandleProtocol(handle, protocol, interface);
}

EFI_STATUS EFIAPI SimPlatform::RegisterProtocolNotify(EFI_GUID *protocol, EFI_EVENT event, VOID **registration) {
  SimPlatform &p = Live();
  // The registry keeps the event to signal it later, so a value that is no event is turned away
  // here, where the event model can be asked.
  if (!p.events_.IsEvent(event)) return EFI_INVALID_PARAMETER;
  return p.protocols_.RegisterNotify(protocol, event, registration);
}

EFI_STATUS EFIAPI SimPlatform::ExitBootServices(EFI_HANDLE imageHandle, UINTN mapKey) {
  SimPlatform &p = Live();
  if (!p.protocols_.IsHandle(imageHandle)) return EFI_INVALID_PARAMETER;
  // The group is signalled once in the platform's life. The flag is set before the signal, so a
  // notification that calls this service itself cannot start a second round.
  if (!p.exitSignalled_) {
    if (p.events_.CurrentTpl() != TPL_APPLICATION) {
      p.Fail("ExitBootServices called at TPL " + std::to_string(p.events_.CurrentTpl()));
    }
    p.exitSignalled_ = true;
    // MemoryServicesAllowed reads this flag, so it must be set exactly while the notifications
    // run; left set, it would make a retry after a wrong key fail on every allocation.
    p.inExitNotifications_ = true;
    p.events_.SignalGroup(SimEvents::kExitBootServicesGroup);
    p.inExitNotifications_ = false;
  }
  // The key is compared after the notifications, so even a call with a stale key has signalled the
  // group. The loader can fetch a new map and call again.
  if (mapKey != p.memory_.MapKey()) return EFI_INVALID_PARAMETER;
  p.EndBootServices();
  return EFI_SUCCESS;
}

// The count and array are cleared before the search, so every later error leaves the caller with 0
// and null.
EFI_STATUS EFIAPI SimPlatform::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE searchType, EFI_GUID *protocol,
                                                  VOID *searchKey, UINTN *noHandles, EFI_HANDLE **buffer) {
  SimPlatform &p = Live();
  if (noHandles == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  *noHandles = 0;
  *buffer = nullptr;
  std::vector<EFI_HANDLE> handles;
  switch (searchType) {
    case AllHandles:
      handles = p.protocols_.HandlesWithProtocols();
      break;
    case ByProtocol:
      if (protocol == nullptr) return EFI_INVALID_PARAMETER;
      handles = p.protocols_.HandlesWith(*protocol);
      break;
    case ByRegisterNotify: {
      // One handle at a time: the next one that is new for the registration.
      if (searchKey == nullptr) return EFI_INVALID_PARAMETER;
      EFI_HANDLE next = nullptr;
      if (p.protocols_.NextForRegistration(searchKey, &next, nullptr) == EFI_SUCCESS) handles.push_back(next);
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  if (handles.empty()) return EFI_NOT_FOUND;

  // The array is the caller's to free with FreePool.
  VOID *array = nullptr;
  // The handles are copied into the simulated pool because FreePool hands its pointer to the same
  // memory model; the vector's own storage could not be released that way.
  const EFI_STATUS status = p.memory_.AllocatePool(EfiBootServicesData, handles.size() * sizeof(EFI_HANDLE), &array);
  if (status != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  std::memcpy(array, handles.data(), handles.size() * sizeof(EFI_HANDLE));
  *noHandles = handles.size();
  *buffer = static_cast<EFI_HANDLE *>(array);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimPlatform::LocateProtocol(EFI_GUID *protocol, VOID *registration, VOID **interface) {
  SimPlatform &p = Live();
  if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  if (registration != nullptr) {
    // The next interface installed since the last call with this key.
    *interface = nullptr;
    // With a registration key the search follows the key alone. The protocol argument must still
    // be non-null, but it is not used here.
    return p.protocols_.NextForRegistration(registration, nullptr, interface);
  }
  return p.protocols_.Locate(protocol, interface);
}

// Runtime services.

EFI_STATUS EFIAPI SimPlatform::GetTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities) {
  return Live().clock_.GetTime(time, capabilities);
}

// Only examines the map and changes nothing, so a refused map leaves SetVirtualAddressMap free to
// be called again with a better one.
EFI_STATUS SimPlatform::CheckVirtualMap(UINTN memoryMapSize, UINTN descriptorSize, UINT32 descriptorVersion,
                                        const EFI_MEMORY_DESCRIPTOR *virtualMap) const {
  // The order of the tests matters: a descriptor size of 0 is caught by the comparison with the
  // structure size, before it can be the divisor of the remainder.
  if (descriptorVersion != EFI_MEMORY_DESCRIPTOR_VERSION || descriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR) ||
      memoryMapSize % descriptorSize != 0 || (virtualMap == nullptr && memoryMapSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  const std::vector<EFI_MEMORY_DESCRIPTOR> runtime = memory_.RuntimeMemoryMap();
  std::vector<bool> covered(runtime.size());
  const auto *bytes = reinterpret_cast<const UINT8 *>(virtualMap);
  for (UINTN at = 0; at < memoryMapSize; at += descriptorSize) {
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, bytes + at, sizeof d);
    // A full memory map may be passed: descriptors without the runtime attribute are skipped and
    // need not match anything.
    if ((d.Attribute & EFI_MEMORY_RUNTIME) == 0) continue;
    // A range has to match in both start and page count, so one that was split or merged with its
    // neighbour is not found. Repeating a descriptor does no harm, as it sets the same flag again.
    auto it = std::find_if(runtime.begin(), runtime.end(), [&](const EFI_MEMORY_DESCRIPTOR &r) {
      return r.PhysicalStart == d.PhysicalStart && r.NumberOfPages == d.NumberOfPages;
    });
    if (it == runtime.end()) return EFI_NOT_FOUND;
    // This platform maps each range at the virtual address its memory map proposes, and only there.
    if (it->VirtualStart != d.VirtualStart) return EFI_INVALID_PARAMETER;
    covered[static_cast<size_t>(it - runtime.begin())] = true;
  }
  // Every runtime range needs an address, since all of them move together. An empty map therefore
  // fails with EFI_NO_MAPPING as long as any runtime range exists.
  if (std::find(covered.begin(), covered.end(), false) != covered.end()) return EFI_NO_MAPPING;
  return EFI_SUCCESS;
}

// Everything is reached through tables_, still physical here, and never through a pointer just
// converted, whose target is not accessible yet. The headers come last so that their CRCs cover
// the new pointers and whatever the notifications changed in the tables.
void SimPlatform::ConvertFirmwareTables() {
  auto convert = [this](auto *&pointer) {
    // VirtualOf gives null for an address outside runtime memory, so a configuration table in host
    // memory keeps its pointer, as does a null ConfigurationTable.
    if (void *moved = memory_.VirtualOf(pointer))
      pointer = static_cast<std::remove_reference_t<decltype(pointer)>>(moved);
  };
  EFI_SYSTEM_TABLE &system = tables_->system;
  for (size_t i = 0; i < configurationEntries_; ++i) convert(tables_->configuration[i].VendorTable);
  convert(system.FirmwareVendor);
  convert(system.RuntimeServices);
  convert(system.ConfigurationTable);
  SetHeader(tables_->runtime, EFI_RUNTIME_SERVICES_SIGNATURE, tables_->runtime.Hdr.Revision);
  SetHeader(system, EFI_SYSTEM_TABLE_SIGNATURE, system.Hdr.Revision);
}

EFI_STATUS EFIAPI SimPlatform::SetVirtualAddressMap(UINTN memoryMapSize, UINTN descriptorSize, UINT32 descriptorVersion,
                                                    EFI_MEMORY_DESCRIPTOR *virtualMap) {
  SimPlatform &p = Live();
  // Refuses a call before exit, a second call after the move, and a nested call from one of the
  // address-change notifications.
  if (!p.exited_ || p.virtualMode_ || p.inAddressChange_) return EFI_UNSUPPORTED;
  const EFI_STATUS status = p.CheckVirtualMap(memoryMapSize, descriptorSize, descriptorVersion, virtualMap);
  if (status != EFI_SUCCESS) return status;

  // ConvertPointer succeeds only while this flag is set, so it brackets the signal and nothing
  // more.
  p.inAddressChange_ = true;
  p.events_.SignalGroup(SimEvents::kVirtualAddressChangeGroup);
  p.inAddressChange_ = false;

  // The new address is worked out first, the pointers are converted through the old one, and only
  // then is memory moved. Doing the conversion after CompleteVirtualMove would write to a range
  // that runtime memory has left; keeping the old tables_ would do so at the next table access.
  auto *tables = static_cast<FirmwareTables *>(p.memory_.VirtualOf(p.tables_));
  p.ConvertFirmwareTables();
  p.memory_.CompleteVirtualMove();
  p.tables_ = tables;
  p.virtualMode_ = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimPlatform::ConvertPointer(UINTN debugDisposition, VOID **address) {
  SimPlatform &p = Live();
  if (address == nullptr) return EFI_INVALID_PARAMETER;
  // The record starts with the value before conversion and EFI_SUCCESS; the branches below change
  // the status only where the call fails. A null address is rejected earlier and leaves no record.
  Conversion c{debugDisposition, address, *address, nullptr, EFI_SUCCESS};
  if (!p.inAddressChange_) {
    ++p.conversionsOutside_;
    c.status = EFI_UNSUPPORTED;
  } else if (*address == nullptr) {
    // A null value is acceptable only when the caller marks the pointer optional: with
    // EFI_OPTIONAL_PTR it stays null and succeeds, without it the result is EFI_INVALID_PARAMETER.
    c.status = (debugDisposition & EFI_OPTIONAL_PTR) != 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  } else if (void *moved = p.memory_.VirtualOf(*address)) {
    *address = moved;
  } else {
    c.status = EFI_NOT_FOUND;
  }
  c.after = *address;
  p.conversions_.push_back(c);
  return c.status;
}

// The new model is installed into the hardware again, and the SPI controller is told the new rate
// because it was given the old one at construction. The rate is read from processor_, so the
// assignment has to come first.
void SimPlatform::SetProcessor(const ProcessorModel &model) {
  processor_ = model;
  processor_.Install(hardware_);
  spi_.SetTicksPerMicrosecond(TicksPerMicrosecond());
}

// A frequency in MHz is also the number of ticks in a microsecond, so 3600 MHz gives 3600. The
// lower bound turns a frequency of 0 into 1, so time measured in ticks still has a rate.
uint64_t SimPlatform::TicksPerMicrosecond() const { return std::max<uint64_t>(processor_.FrequencyMHz(), 1); }

// Both helpers go through Live(), so they may be called only while a platform exists.
bool IsOldRuntimeAddress(const void *address) { return Live().Memory().IsOldRuntimeAddress(address); }

void *VirtualOf(const void *address) { return Live().Memory().VirtualOf(address); }
