// The memory of the simulated platform: the page and pool allocators behind the boot services,
// with a record of every live allocation and its memory type, so tests can tell runtime memory
// from boot-time memory and see what was left unfreed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "platform/uefi_types.h"

class SimMemory {
 public:
  enum class Kind { Pages, Pool };

  struct Allocation {
    uintptr_t start;
    size_t size;  // bytes; whole pages for page allocations
    EFI_MEMORY_TYPE type;
    Kind kind;
  };

  // Calls made, by outcome. A refused free is a driver fault.
  struct Counters {
    uint64_t pageAllocations = 0;
    uint64_t poolAllocations = 0;
    uint64_t failedAllocations = 0;
    uint64_t pageFrees = 0;
    uint64_t poolFrees = 0;
    uint64_t refusedFrees = 0;
  };

  // New memory is filled with this byte, so code that relies on zeroed memory shows up.
  static constexpr uint8_t kFillByte = 0xAF;
  // Requests above this are refused with EFI_OUT_OF_RESOURCES.
  static constexpr size_t kMaxAllocation = size_t{1} << 30;

  SimMemory() = default;
  SimMemory(const SimMemory &) = delete;
  SimMemory &operator=(const SimMemory &) = delete;
  // Releases everything still allocated.
  ~SimMemory();

  // The boot services, with their UEFI results. Only AllocateAnyPages is offered.
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                           EFI_PHYSICAL_ADDRESS *memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE poolType, UINTN size, VOID **buffer);
  EFI_STATUS FreePool(VOID *buffer);

  // The live allocation that contains Address, if any.
  const Allocation *Find(const void *address) const;
  // Whether [Address, Address + Size) lies inside one live EfiRuntimeServicesCode/Data allocation.
  bool IsRuntimeMemory(const void *address, size_t size = 1) const;
  std::optional<EFI_MEMORY_TYPE> MemoryTypeOf(const void *address) const;
  size_t LiveAllocations() const { return live_.size(); }
  // Live allocations of every type but the two runtime ones.
  size_t BootTimeAllocationsOutstanding() const;
  bool AllBootTimeFreed() const { return BootTimeAllocationsOutstanding() == 0; }

  // The nth next allocation call (1 = the next one), of pages or pool, fails with
  // EFI_OUT_OF_RESOURCES.
  void FailNthAllocation(uint64_t nth);
  Counters GetCounters() const { return counters_; }

 private:
  bool FaultDue();
  void *Allocate(size_t size, size_t alignment, EFI_MEMORY_TYPE type, Kind kind);

  std::map<uintptr_t, Allocation> live_;
  Counters counters_;
  uint64_t calls_ = 0;
  std::optional<uint64_t> failAtCall_;
};
