// The simulated firmware the driver runs on in tests: a system table with boot and runtime
// services tables, backed by the simulated memory, protocol database and clock. Constructing a
// SimPlatform points the driver's gST, gBS, gRT and gImageHandle at it; destroying it clears them.
// At most one exists at a time; the service functions in the tables reach it through Current().
#pragma once

#include <cstdint>
#include <vector>

#include "platform/uefi_tables.h"
#include "sim/hardware_model.h"
#include "sim/protocol_registry.h"
#include "sim/sim_clock.h"
#include "sim/sim_memory.h"

class HobList;

class SimPlatform {
 public:
  static constexpr UINT32 kUefiRevision = (2u << 16) | 70u;  // UEFI 2.70

  // One ConvertPointer call: where the pointer was kept and the value it held.
  struct Conversion {
    UINTN debugDisposition;
    VOID **address;
    VOID *before;
  };

  SimPlatform();
  ~SimPlatform();
  SimPlatform(const SimPlatform &) = delete;
  SimPlatform &operator=(const SimPlatform &) = delete;

  // The live platform, or null.
  static SimPlatform *Current() { return current_; }

  EFI_SYSTEM_TABLE *SystemTable() { return &systemTable_; }
  EFI_BOOT_SERVICES *BootServices() { return &bootServices_; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return &runtimeServices_; }
  EFI_HANDLE ImageHandle() const { return imageHandle_; }

  SimMemory &Memory() { return memory_; }
  ProtocolRegistry &Protocols() { return protocols_; }
  SimClock &Clock() { return clock_; }
  // The device models behind gHardware while this platform lives.
  SimHardware &Hardware() { return hardware_; }

  // Installs Interface under Protocol on a new handle, as another driver would.
  EFI_HANDLE InstallProtocol(const EFI_GUID &protocol, VOID *interface);

  // Adds an entry to the system table's configuration table, or replaces the table of an entry
  // with the same GUID.
  void AddConfigurationTable(const EFI_GUID &guid, VOID *table);
  bool RemoveConfigurationTable(const EFI_GUID &guid);
  // Publishes List as the HOB list of the earlier boot phase: the configuration table entry
  // HobList::kHobListGuid points at its first HOB. The list must outlive the driver's use.
  void InstallHobList(HobList &list);

  // The UEFI revision the system table header announces.
  void SetSystemTableRevision(UINT32 revision);

  EFI_TPL CurrentTpl() const { return tpl_; }
  // RaiseTPL below the current level, RestoreTPL above it, or a level above TPL_HIGH_LEVEL.
  uint64_t TplViolations() const { return tplViolations_; }

  const std::vector<Conversion> &Conversions() const { return conversions_; }

 private:
  static EFI_TPL EFIAPI RaiseTpl(EFI_TPL newTpl);
  static VOID EFIAPI RestoreTpl(EFI_TPL oldTpl);
  static EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                         EFI_PHYSICAL_ADDRESS *memory);
  static EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE poolType, UINTN size, VOID **buffer);
  static EFI_STATUS EFIAPI FreePool(VOID *buffer);
  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *handle, EFI_GUID *protocol,
                                                    EFI_INTERFACE_TYPE interfaceType, VOID *interface);
  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, EFI_GUID *protocol, VOID **interface);
  static EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE searchType, EFI_GUID *protocol,
                                              VOID *searchKey, UINTN *noHandles, EFI_HANDLE **buffer);
  static EFI_STATUS EFIAPI LocateProtocol(EFI_GUID *protocol, VOID *registration, VOID **interface);
  static EFI_STATUS EFIAPI GetTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities);
  static EFI_STATUS EFIAPI ConvertPointer(UINTN debugDisposition, VOID **address);

  // The virtual address of a runtime pointer. Runtime memory keeps its address for now.
  VOID *VirtualAddressOf(VOID *physical) const { return physical; }
  void UpdateSystemTable();

  static inline SimPlatform *current_ = nullptr;

  SimMemory memory_;
  ProtocolRegistry protocols_;
  SimClock clock_;
  SimHardware hardware_;

  EFI_SYSTEM_TABLE systemTable_{};
  EFI_BOOT_SERVICES bootServices_{};
  EFI_RUNTIME_SERVICES runtimeServices_{};
  EFI_HANDLE imageHandle_ = nullptr;
  CHAR16 firmwareVendor_[19] = u"Simulated platform";
  std::vector<EFI_CONFIGURATION_TABLE> configurationTable_;

  EFI_TPL tpl_ = TPL_APPLICATION;
  uint64_t tplViolations_ = 0;
  std::vector<Conversion> conversions_;
};
