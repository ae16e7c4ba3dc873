#include "sim/sim_memory.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

bool ValidType(EFI_MEMORY_TYPE type) {
  const UINT32 value = type;
  if (value >= EfiMaxMemoryType && value <= 0x6FFFFFFFu) return false;
  return type != EfiPersistentMemory;
}

bool IsRuntimeType(EFI_MEMORY_TYPE type) {
  return type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData;
}

}  // namespace

SimMemory::~SimMemory() {
  for (auto &entry : live_) std::free(reinterpret_cast<void *>(entry.first));
}

bool SimMemory::FaultDue() {
  ++calls_;
  if (failAtCall_ && *failAtCall_ == calls_) {
    failAtCall_.reset();
    ++counters_.failedAllocations;
    return true;
  }
  return false;
}

void *SimMemory::Allocate(size_t size, size_t alignment, EFI_MEMORY_TYPE type, Kind kind) {
  // aligned_alloc wants a size that is a multiple of the alignment.
  const size_t rounded = (size + alignment - 1) / alignment * alignment;
  void *block = std::aligned_alloc(alignment, rounded);
  if (block == nullptr) return nullptr;
  std::memset(block, kFillByte, rounded);
  const auto start = reinterpret_cast<uintptr_t>(block);
  live_.emplace(start, Allocation{start, size, type, kind});
  return block;
}

EFI_STATUS SimMemory::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                    EFI_PHYSICAL_ADDRESS *memory) {
  if (memory == nullptr || type >= MaxAllocateType || !ValidType(memoryType) || pages == 0) {
    ++counters_.failedAllocations;
    return EFI_INVALID_PARAMETER;
  }
  // A caller-chosen address or ceiling cannot be honoured in host memory.
  if (type != AllocateAnyPages) {
    ++counters_.failedAllocations;
    return EFI_NOT_FOUND;
  }
  if (pages > kMaxAllocation / EFI_PAGE_SIZE) {
    ++counters_.failedAllocations;
    return EFI_OUT_OF_RESOURCES;
  }
  if (FaultDue()) return EFI_OUT_OF_RESOURCES;
  void *block = Allocate(pages * EFI_PAGE_SIZE, EFI_PAGE_SIZE, memoryType, Kind::Pages);
  if (block == nullptr) {
    ++counters_.failedAllocations;
    return EFI_OUT_OF_RESOURCES;
  }
  ++counters_.pageAllocations;
  *memory = reinterpret_cast<uintptr_t>(block);
  return EFI_SUCCESS;
}

EFI_STATUS SimMemory::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  if (memory % EFI_PAGE_SIZE != 0) {
    ++counters_.refusedFrees;
    return EFI_INVALID_PARAMETER;
  }
  auto it = live_.find(static_cast<uintptr_t>(memory));
  if (it == live_.end() || it->second.kind != Kind::Pages || it->second.size / EFI_PAGE_SIZE != pages) {
    ++counters_.refusedFrees;
    return EFI_NOT_FOUND;
  }
  std::free(reinterpret_cast<void *>(it->first));
  live_.erase(it);
  ++counters_.pageFrees;
  return EFI_SUCCESS;
}

EFI_STATUS SimMemory::AllocatePool(EFI_MEMORY_TYPE poolType, UINTN size, VOID **buffer) {
  if (buffer == nullptr || !ValidType(poolType)) {
    ++counters_.failedAllocations;
    return EFI_INVALID_PARAMETER;
  }
  if (size > kMaxAllocation) {
    ++counters_.failedAllocations;
    return EFI_OUT_OF_RESOURCES;
  }
  if (FaultDue()) return EFI_OUT_OF_RESOURCES;
  // Pool memory is 8-byte aligned; an empty request still gets a distinct block.
  void *block = Allocate(size == 0 ? 1 : size, 8, poolType, Kind::Pool);
  if (block == nullptr) {
    ++counters_.failedAllocations;
    return EFI_OUT_OF_RESOURCES;
  }
  ++counters_.poolAllocations;
  *buffer = block;
  return EFI_SUCCESS;
}

EFI_STATUS SimMemory::FreePool(VOID *buffer) {
  auto it = live_.find(reinterpret_cast<uintptr_t>(buffer));
  if (buffer == nullptr || it == live_.end() || it->second.kind != Kind::Pool) {
    ++counters_.refusedFrees;
    return EFI_INVALID_PARAMETER;
  }
  std::free(buffer);
  live_.erase(it);
  ++counters_.poolFrees;
  return EFI_SUCCESS;
}

const SimMemory::Allocation *SimMemory::Find(const void *address) const {
  const auto value = reinterpret_cast<uintptr_t>(address);
  auto it = live_.upper_bound(value);
  if (it == live_.begin()) return nullptr;
  --it;
  const Allocation &a = it->second;
  return value - a.start < a.size ? &a : nullptr;
}

bool SimMemory::IsRuntimeMemory(const void *address, size_t size) const {
  const Allocation *a = Find(address);
  if (a == nullptr || !IsRuntimeType(a->type)) return false;
  return size <= a->size - (reinterpret_cast<uintptr_t>(address) - a->start);
}

std::optional<EFI_MEMORY_TYPE> SimMemory::MemoryTypeOf(const void *address) const {
  const Allocation *a = Find(address);
  if (a == nullptr) return std::nullopt;
  return a->type;
}

size_t SimMemory::BootTimeAllocationsOutstanding() const {
  size_t count = 0;
  for (const auto &entry : live_) count += IsRuntimeType(entry.second.type) ? 0 : 1;
  return count;
}

void SimMemory::FailNthAllocation(uint64_t nth) {
  if (nth == 0) throw std::invalid_argument("allocations are counted from 1");
  failAtCall_ = calls_ + nth;
}
