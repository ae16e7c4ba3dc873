// The memory of the simulated platform: the page and pool allocators behind the boot services,
// with a record of every live allocation and its memory type, so tests can tell runtime memory
// from boot-time memory and see what was left unfreed.
//
// Boot-time memory (every type but EfiRuntimeServicesCode/Data) comes from the host heap.
//
// Runtime memory lives in a region of its own that can really move, as it does when the OS sets
// the virtual address map. The region is backed by a memory file and reserved twice in the
// address space: at its physical addresses, where allocations are mapped while boot services
// run, and at the virtual addresses it will take, which stay inaccessible until the move. Every
// runtime allocation, pages or pool, is a block of whole pages followed by an inaccessible guard
// page; a pool buffer ends at the end of its block, 8-byte aligned, so a write past it faults.
// Freed runtime blocks become inaccessible and their addresses are never handed out again.
//
// CompleteVirtualMove maps every live block at its virtual address and leaves the physical
// range reserved but inaccessible, so a pointer that was not converted faults instead of
// reaching the data by luck. Allocations keep their records, under their new addresses.
// Destruction releases the heap blocks and unmaps the whole region.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "platform/uefi_tables.h"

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
  // Address space of the runtime region, guard pages included, over the life of this object.
  static constexpr size_t kRuntimeRegionSize = size_t{16} << 30;

  // Throws std::system_error when the runtime region cannot be set up.
  SimMemory();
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

  // Changes with every allocation and free that succeeds: the key of the memory map.
  UINTN MapKey() const { return mapKey_; }

  // Runtime memory the firmware keeps for itself (its tables): zero-filled, in the runtime region
  // so it moves with the rest, but not an allocation of the driver (no record, no counter, not in
  // the map key). Throws std::bad_alloc when the region is exhausted.
  void *AllocateFirmwareRuntime(size_t bytes);

  // One descriptor per runtime block, in address order: its type, physical start, the virtual
  // start it takes at the move, its pages, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB.
  std::vector<EFI_MEMORY_DESCRIPTOR> RuntimeMemoryMap() const;

  // The virtual address of a physical address inside a live runtime block (its one-past-the-end
  // address included), or null for any other address. Valid before and after the move.
  void *VirtualOf(const void *physical) const;
  // Whether Address lies in the physical range that runtime memory has left.
  bool IsOldRuntimeAddress(const void *address) const;
  bool Moved() const { return moved_; }
  // Maps every live runtime block at its virtual address and makes the physical range
  // inaccessible. Happens once; later calls do nothing.
  void CompleteVirtualMove();

  // Whether every byte of [Address, Address + Size) is mapped readable in this process, read from
  // the kernel's list of mappings rather than by touching the memory.
  static bool IsAccessible(const void *address, size_t size = 1);

 private:
  struct Block {
    size_t pages;
    EFI_MEMORY_TYPE type;
  };

  bool FaultDue();
  void *Allocate(size_t size, size_t alignment, EFI_MEMORY_TYPE type, Kind kind);
  // A new runtime block of Pages at the current addresses, filled with Fill; null when the region
  // is exhausted.
  uint8_t *MapBlock(size_t pages, EFI_MEMORY_TYPE type, uint8_t fill);
  void UnmapBlock(size_t offset);
  uint8_t *Base() const { return moved_ ? virtual_ : physical_; }
  // The offset of the live block whose pages, or one-past-the-end, hold Address at Base.
  std::optional<size_t> BlockAt(const uint8_t *base, const void *address) const;
  void Release(const Allocation &allocation);

  std::map<uintptr_t, Allocation> live_;
  Counters counters_;
  uint64_t calls_ = 0;
  std::optional<uint64_t> failAtCall_;
  UINTN mapKey_ = 1;

  int file_ = -1;
  uint8_t *physical_ = nullptr;
  uint8_t *virtual_ = nullptr;
  size_t top_ = 0;  // offset of the next block
  bool moved_ = false;
  std::map<size_t, Block> blocks_;  // live runtime blocks by offset, the firmware's included
};
