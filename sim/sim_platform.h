// The simulated firmware the driver runs on in tests: a system table with boot and runtime
// services tables, backed by the simulated memory, events, protocol database and clock.
// Constructing a SimPlatform points the driver's gST, gBS, gRT and gImageHandle at it; destroying
// it clears them. Nothing else here ever writes those globals. At most one exists at a time; the
// service functions in the tables reach it through Current().
//
// A whole boot, as a test drives it:
//   SimPlatform platform;                    the firmware, before the driver is loaded
//   <image entry>(platform.ImageHandle(), gST);
//                                            the driver registers its events and protocol
//                                            notifications, allocates its runtime memory and
//                                            puts its services into the tables
//   ...boot-time calls through gBS and gRT, platform.InstallProtocol(...) as other drivers...
//   platform.LoaderExitBootServices();       what the OS loader does: GetMemoryMap, then
//                                            ExitBootServices with the map key
//   platform.LoaderSetVirtualAddressMap();   the OS hands the virtual map to the firmware
//   platform.SystemTable()->RuntimeServices->GetVariable(...)
//                                            the OS calls at the new addresses
//
// ExitBootServices signals the exit-boot-services group; its notifications must not use the
// memory allocation services (each such call is a failure, see below). With the right map key
// the boot services end: every slot of the boot services table becomes a trap and
// gST->BootServices becomes null. A wrong key returns EFI_INVALID_PARAMETER with the boot
// services still in place; the group is not signalled again on the next attempt.
//
// SetVirtualAddressMap (only after ExitBootServices, once) checks the map, signals the
// virtual-address-change group and then really moves runtime memory (see SimMemory): from then
// on runtime allocations are reachable only at their virtual addresses. ConvertPointer works only
// while those notifications run, still at physical addresses: the virtual ones become accessible
// when SetVirtualAddressMap returns, as the OS runs it in physical mode. Outside that window it
// returns EFI_UNSUPPORTED and leaves the pointer alone (still recorded, and counted).
//
// The firmware's own tables: the system table, the runtime services table and the strings and
// configuration table they point at live in runtime memory and move with it. The firmware
// converts its own pointers (the system table's RuntimeServices, FirmwareVendor and
// ConfigurationTable, and configuration entries that point into runtime memory) and recomputes
// the header CRCs; pointers the driver keeps to these tables are the driver's to convert. The
// boot services table is boot-time memory: it stays in place, trapped, and never moves. The
// driver's code and globals are host memory and never move either: converting a pointer to them
// returns EFI_NOT_FOUND and leaves it unchanged, which is what keeps them usable.
//
// Failures: a boot service called after ExitBootServices, or a memory allocation service called
// from an exit-boot-services notification, calls the failure hook with a message and then
// returns an error (EFI_UNSUPPORTED); so does ExitBootServices called above TPL_APPLICATION,
// which then goes on. The default hook prints the message and aborts; a test
// sets its own to observe or to turn failures into test failures.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/uefi_tables.h"
#include "sim/hardware_model.h"
#include "sim/processor_model.h"
#include "sim/spi_controller.h"
#include "sim/protocol_registry.h"
#include "sim/sim_clock.h"
#include "sim/sim_events.h"
#include "sim/sim_memory.h"

class HobList;

class SimPlatform {
 public:
  static constexpr UINT32 kUefiRevision = (2u << 16) | 70u;  // UEFI 2.70
  static constexpr size_t kMaxConfigurationTables = 64;
  // The descriptor size GetMemoryMap reports is larger than the structure, as firmware may make
  // it, so a caller that steps through a map by sizeof(EFI_MEMORY_DESCRIPTOR) goes wrong.
  static constexpr UINTN kDescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR) + 8;

  // One ConvertPointer call: where the pointer was kept, the value it held and holds now, and
  // the status returned.
  struct Conversion {
    UINTN debugDisposition;
    VOID **address;
    VOID *before;
    VOID *after;
    EFI_STATUS status;
  };

  using FailureHook = std::function<void(const std::string &message)>;

  SimPlatform();
  ~SimPlatform();
  SimPlatform(const SimPlatform &) = delete;
  SimPlatform &operator=(const SimPlatform &) = delete;

  // Points gImageHandle, gST, gBS and gRT at this platform again, as the constructor does; for a
  // platform that outlives a reset of the driver state, which clears them.
  void BindServiceTables();

  // The live platform, or null.
  static SimPlatform *Current() { return current_; }

  // The tables where they are now: the system and runtime services tables at their virtual
  // addresses once SetVirtualAddressMap has run. The boot services table stays (trapped) after
  // ExitBootServices although the system table no longer points at it.
  EFI_SYSTEM_TABLE *SystemTable() { return &tables_->system; }
  EFI_BOOT_SERVICES *BootServices() { return &bootServices_; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return &tables_->runtime; }
  EFI_HANDLE ImageHandle() const { return imageHandle_; }

  SimMemory &Memory() { return memory_; }
  ProtocolRegistry &Protocols() { return protocols_; }
  SimEvents &Events() { return events_; }
  SimClock &Clock() { return clock_; }
  // The device models behind gHardware while this platform lives.
  SimHardware &Hardware() { return hardware_; }
  // The board's processor (a default one is installed) and its SPI100 controller, with no chip
  // on the bus until a test or tool attaches one.
  const ProcessorModel &Processor() const { return processor_; }
  void SetProcessor(const ProcessorModel &model);
  SpiController &Spi() { return spi_; }
  // Time-stamp counter ticks per microsecond of the installed processor (at least 1).
  uint64_t TicksPerMicrosecond() const;

  // Installs Interface under Protocol on a new handle, as another driver would; registered
  // protocol notifications are signalled.
  EFI_HANDLE InstallProtocol(const EFI_GUID &protocol, VOID *interface);

  // Adds an entry to the system table's configuration table, or replaces the table of an entry
  // with the same GUID. Throws std::length_error past kMaxConfigurationTables entries.
  void AddConfigurationTable(const EFI_GUID &guid, VOID *table);
  bool RemoveConfigurationTable(const EFI_GUID &guid);
  // Publishes List as the HOB list of the earlier boot phase: the configuration table entry
  // HobList::kHobListGuid points at its first HOB. The list must outlive the driver's use.
  void InstallHobList(HobList &list);

  // The UEFI revision the system table header announces.
  void SetSystemTableRevision(UINT32 revision);

  EFI_TPL CurrentTpl() const { return events_.CurrentTpl(); }
  // RaiseTPL below the current level, RestoreTPL above it, or a level above TPL_HIGH_LEVEL.
  uint64_t TplViolations() const { return events_.TplViolations(); }

  // An empty hook restores the default (message to standard error, then abort).
  void SetFailureHook(FailureHook hook) { failureHook_ = std::move(hook); }
  // Reports a failure of the code under test through the hook.
  void Fail(const std::string &message);
  uint64_t Failures() const { return failures_; }

  // Signals the ready-to-boot group, as the boot manager does before it starts a boot option.
  void SignalReadyToBoot();
  bool ExitedBootServices() const { return exited_; }
  bool InVirtualMode() const { return virtualMode_; }

  // The OS loader's side, through the tables. LoaderExitBootServices reads the memory map and
  // calls ExitBootServices with its key (EFI_UNSUPPORTED when the boot services are already
  // gone). LoaderSetVirtualAddressMap passes the runtime descriptors of the memory map, each
  // with the virtual address the platform gives it, to SetVirtualAddressMap.
  EFI_STATUS LoaderExitBootServices();
  EFI_STATUS LoaderSetVirtualAddressMap();

  const std::vector<Conversion> &Conversions() const { return conversions_; }
  // ConvertPointer calls made outside the virtual-address-change notifications.
  uint64_t ConversionsOutsideAddressChange() const { return conversionsOutside_; }

 private:
  struct FirmwareTables {
    EFI_SYSTEM_TABLE system;
    EFI_RUNTIME_SERVICES runtime;
    CHAR16 vendor[19];
    EFI_CONFIGURATION_TABLE configuration[kMaxConfigurationTables];
  };

  static EFI_TPL EFIAPI RaiseTpl(EFI_TPL newTpl);
  static VOID EFIAPI RestoreTpl(EFI_TPL oldTpl);
  static EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                         EFI_PHYSICAL_ADDRESS *memory);
  static EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  static EFI_STATUS EFIAPI GetMemoryMap(UINTN *memoryMapSize, EFI_MEMORY_DESCRIPTOR *memoryMap, UINTN *mapKey,
                                        UINTN *descriptorSize, UINT32 *descriptorVersion);
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE poolType, UINTN size, VOID **buffer);
  static EFI_STATUS EFIAPI FreePool(VOID *buffer);
  static EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction,
                                       VOID *notifyContext, EFI_EVENT *event);
  static EFI_STATUS EFIAPI SignalEvent(EFI_EVENT event);
  static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT event);
  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *handle, EFI_GUID *protocol,
                                                    EFI_INTERFACE_TYPE interfaceType, VOID *interface);
  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, EFI_GUID *protocol, VOID **interface);
  static EFI_STATUS EFIAPI RegisterProtocolNotify(EFI_GUID *protocol, EFI_EVENT event, VOID **registration);
  static EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE imageHandle, UINTN mapKey);
  static EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE searchType, EFI_GUID *protocol, VOID *searchKey,
                                              UINTN *noHandles, EFI_HANDLE **buffer);
  static EFI_STATUS EFIAPI LocateProtocol(EFI_GUID *protocol, VOID *registration, VOID **interface);
  static EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE *handle, ...);
  static EFI_STATUS EFIAPI CreateEventEx(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction,
                                         const VOID *notifyContext, const EFI_GUID *eventGroup, EFI_EVENT *event);
  static EFI_STATUS EFIAPI GetTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities);
  static EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN memoryMapSize, UINTN descriptorSize, UINT32 descriptorVersion,
                                                EFI_MEMORY_DESCRIPTOR *virtualMap);
  static EFI_STATUS EFIAPI ConvertPointer(UINTN debugDisposition, VOID **address);

  // Whether a memory allocation service may run now; reports the failure when it may not.
  bool MemoryServicesAllowed(const char *service);
  void EndBootServices();
  EFI_STATUS CheckVirtualMap(UINTN memoryMapSize, UINTN descriptorSize, UINT32 descriptorVersion,
                             const EFI_MEMORY_DESCRIPTOR *virtualMap) const;
  // The firmware's share of the move: its own pointers, converted while still at physical addresses.
  void ConvertFirmwareTables();
  void UpdateSystemTable();

  static inline SimPlatform *current_ = nullptr;

  SimMemory memory_;
  SimEvents events_;
  ProtocolRegistry protocols_;
  SimClock clock_;
  SimHardware hardware_;
  ProcessorModel processor_;
  SpiController spi_{hardware_, TicksPerMicrosecond()};

  FirmwareTables *tables_ = nullptr;  // in runtime memory
  size_t configurationEntries_ = 0;
  EFI_BOOT_SERVICES bootServices_{};
  EFI_HANDLE imageHandle_ = nullptr;

  FailureHook failureHook_;
  uint64_t failures_ = 0;
  bool exitSignalled_ = false;
  bool inExitNotifications_ = false;
  bool exited_ = false;
  bool inAddressChange_ = false;
  bool virtualMode_ = false;
  std::vector<Conversion> conversions_;
  uint64_t conversionsOutside_ = 0;
};

// Test helpers over the live platform's memory (see SimMemory): whether Address lies in the
// physical range that runtime memory left at SetVirtualAddressMap, and the virtual address of a
// physical runtime address (null for any other address).
bool IsOldRuntimeAddress(const void *address);
void *VirtualOf(const void *address);
