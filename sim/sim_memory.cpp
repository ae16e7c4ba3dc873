/*
 * Serves boot-time requests from the host heap and runtime requests from a memory file mapped into
 * one of two reserved address ranges. A block has the same offset in the file and in both ranges,
 * which is what lets the move remap it without copying. Public calls check their arguments, pass
 * the fault injector, then go through Allocate or Release, which keep the record map and the map
 * key in step. The block map is separate from the records: it also holds firmware blocks, and it
 * drives the memory map and the move.
 */
#include "sim/sim_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

namespace {

bool ValidType(EFI_MEMORY_TYPE type) {
  // Values from EfiMaxMemoryType to 0x6FFFFFFF are refused, while 0x70000000 and above pass as the
  // OEM and OS loader ranges.
  const UINT32 value = type;
  if (value >= EfiMaxMemoryType && value <= 0x6FFFFFFFu) return false;
  return type != EfiPersistentMemory;
}

bool IsRuntimeType(EFI_MEMORY_TYPE type) { return type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData; }

[[noreturn]] void ThrowErrno(const char *what) { throw std::system_error(errno, std::generic_category(), what); }

// An inaccessible reservation of Size bytes, at Fixed when given (replacing what is mapped there).
uint8_t *Reserve(size_t size, uint8_t *fixed) {
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | (fixed != nullptr ? MAP_FIXED : 0);
  void *p = mmap(fixed, size, PROT_NONE, flags, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
}

// Maps [Offset, Offset + Size) of File readable and writable at Address.
void MapShared(uint8_t *address, size_t size, int file, size_t offset) {
  void *p = mmap(address, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, file, static_cast<off_t>(offset));
  if (p == MAP_FAILED) ThrowErrno("mapping simulated runtime memory");
}

constexpr size_t kPage = EFI_PAGE_SIZE;

}  // namespace

SimMemory::SimMemory() {
  file_ = memfd_create("simulated-runtime-memory", MFD_CLOEXEC);
  if (file_ < 0) ThrowErrno("memfd_create");
  if (ftruncate(file_, static_cast<off_t>(kRuntimeRegionSize)) != 0 ||
      (physical_ = Reserve(kRuntimeRegionSize, nullptr)) == nullptr ||
      (virtual_ = Reserve(kRuntimeRegionSize, nullptr)) == nullptr) {
    // errno is saved first because munmap and close may overwrite it. The conditions run in order,
    // so a range that was not reached is still null.
    const int error = errno;
    if (physical_ != nullptr) munmap(physical_, kRuntimeRegionSize);
    close(file_);
    throw std::system_error(error, std::generic_category(), "reserving simulated runtime memory");
  }
}

SimMemory::~SimMemory() {
  for (auto &entry : live_) {
    if (!IsRuntimeType(entry.second.type)) std::free(reinterpret_cast<void *>(entry.first));
  }
  munmap(physical_, kRuntimeRegionSize);
  munmap(virtual_, kRuntimeRegionSize);
  close(file_);
}

// Counts a request and tells whether it is the one chosen to fail. With 5 calls made,
// FailNthAllocation(2) sets the target to 7: call 6 goes through, call 7 fails and clears the
// target. The failure is counted here, so callers must not count it again.
bool SimMemory::FaultDue() {
  ++calls_;
  if (failAtCall_ && *failAtCall_ == calls_) {
    failAtCall_.reset();
    ++counters_.failedAllocations;
    return true;
  }
  return false;
}

uint8_t *SimMemory::MapBlock(size_t pages, EFI_MEMORY_TYPE type, uint8_t fill) {
  const size_t bytes = pages * kPage;
  // The top never exceeds the region size, so the subtraction cannot wrap. One page needs 8192
  // bytes of region with its guard page.
  if (pages == 0 || bytes + kPage > kRuntimeRegionSize - top_) return nullptr;
  const size_t offset = top_;
  top_ += bytes + kPage;  // the guard page stays reserved
  uint8_t *block = Base() + offset;
  MapShared(block, bytes, file_, offset);
  std::memset(block, fill, bytes);
  blocks_.emplace(offset, Block{pages, type});
  return block;
}

void SimMemory::UnmapBlock(size_t offset) {
  auto it = blocks_.find(offset);
  const size_t bytes = it->second.pages * kPage;
  // Mapping a fresh reservation over the block replaces it in one step, leaving no hole that an
  // unrelated host mapping could take.
  if (Reserve(bytes, Base() + offset) == nullptr) ThrowErrno("releasing simulated runtime memory");
  // Gives the pages back to the host; the offsets are not used again.
  fallocate(file_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(bytes));
  blocks_.erase(it);
}

// Finds the last block starting at or before the address, then checks its length. For a one-page
// block at offset 0, offsets 0 to 4096 match and 4097 does not. The guard page keeps the end of
// one block from being the start of the next.
std::optional<size_t> SimMemory::BlockAt(const uint8_t *base, const void *address) const {
  const auto value = reinterpret_cast<uintptr_t>(address);
  const auto start = reinterpret_cast<uintptr_t>(base);
  if (value < start || value - start > kRuntimeRegionSize) return std::nullopt;
  const size_t offset = value - start;
  auto it = blocks_.upper_bound(offset);
  if (it == blocks_.begin()) return std::nullopt;
  --it;
  if (offset - it->first > it->second.pages * kPage) return std::nullopt;
  return it->first;
}

void *SimMemory::Allocate(size_t size, size_t alignment, EFI_MEMORY_TYPE type, Kind kind) {
  void *block = nullptr;
  if (IsRuntimeType(type)) {
    // A pool buffer ends where its pages end, rounded to its alignment.
    const size_t footprint = (size + alignment - 1) / alignment * alignment;
    const size_t pages = (footprint + kPage - 1) / kPage;
    uint8_t *pagesStart = MapBlock(pages, type, kFillByte);
    if (pagesStart == nullptr) return nullptr;
    // For 100 bytes aligned to 8 the footprint is 104, so the buffer starts 3992 bytes into its
    // single page. The 4 padding bytes after it are still writable; the guard page begins after
    // them. Page requests have no padding and start at the block itself.
    block = pagesStart + pages * kPage - footprint;
  } else {
    // aligned_alloc wants a size that is a multiple of the alignment.
    const size_t rounded = (size + alignment - 1) / alignment * alignment;
    block = std::aligned_alloc(alignment, rounded);
    if (block == nullptr) return nullptr;
    std::memset(block, kFillByte, rounded);
  }
  const auto start = reinterpret_cast<uintptr_t>(block);
  // The record keeps the requested size, not the rounded one, so Find and IsRuntimeMemory leave
  // out the padding.
  live_.emplace(start, Allocation{start, size, type, kind});
  ++mapKey_;
  return block;
}

// The argument refers to an element of the record map, so erasing that element comes after every
// use of it. A pool buffer may start inside its block, hence the search for the block's offset.
void SimMemory::Release(const Allocation &allocation) {
  if (IsRuntimeType(allocation.type)) {
    UnmapBlock(*BlockAt(Base(), reinterpret_cast<void *>(allocation.start)));
  } else {
    std::free(reinterpret_cast<void *>(allocation.start));
  }
  live_.erase(allocation.start);
  ++mapKey_;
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
  // Checked before the page count is multiplied, so the byte size cannot overflow. The limit is
  // 262144 pages of 4096 bytes.
  if (pages > kMaxAllocation / EFI_PAGE_SIZE) {
    ++counters_.failedAllocations;
    return EFI_OUT_OF_RESOURCES;
  }
  // Requests refused above do not reach the injector and so do not use up a count.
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
  // The address must be the start of a page allocation and the count must match it exactly; part
  // of an allocation cannot be freed.
  if (it == live_.end() || it->second.kind != Kind::Pages || it->second.size / EFI_PAGE_SIZE != pages) {
    ++counters_.refusedFrees;
    return EFI_NOT_FOUND;
  }
  Release(it->second);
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
  Release(it->second);
  ++counters_.poolFrees;
  return EFI_SUCCESS;
}

const SimMemory::Allocation *SimMemory::Find(const void *address) const {
  const auto value = reinterpret_cast<uintptr_t>(address);
  auto it = live_.upper_bound(value);
  if (it == live_.begin()) return nullptr;
  --it;
  const Allocation &a = it->second;
  // The end address is excluded: for a start of 0x1000 and size 0x10, 0x100F is found and 0x1010
  // is not.
  return value - a.start < a.size ? &a : nullptr;
}

bool SimMemory::IsRuntimeMemory(const void *address, size_t size) const {
  const Allocation *a = Find(address);
  if (a == nullptr || !IsRuntimeType(a->type)) return false;
  // Compares with the bytes left after the address rather than adding the size to it, which could
  // wrap. At offset 40 of a 100-byte allocation, up to 60 bytes pass.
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

void *SimMemory::AllocateFirmwareRuntime(size_t bytes) {
  // Zero bytes give zero pages, which MapBlock refuses, so that request throws too.
  uint8_t *block = MapBlock((bytes + kPage - 1) / kPage, EfiRuntimeServicesData, 0);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

std::vector<EFI_MEMORY_DESCRIPTOR> SimMemory::RuntimeMemoryMap() const {
  std::vector<EFI_MEMORY_DESCRIPTOR> map;
  for (const auto &[offset, block] : blocks_) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = block.type;
    d.PhysicalStart = reinterpret_cast<uintptr_t>(physical_ + offset);
    d.VirtualStart = reinterpret_cast<uintptr_t>(virtual_ + offset);
    d.NumberOfPages = block.pages;
    d.Attribute = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;
    map.push_back(d);
  }
  return map;
}

void *SimMemory::VirtualOf(const void *physical) const {
  const std::optional<size_t> offset = BlockAt(physical_, physical);
  if (!offset) return nullptr;
  // Only address arithmetic is done and the old memory is not read, so this works once the
  // physical range is inaccessible.
  return virtual_ + (static_cast<const uint8_t *>(physical) - physical_);
}

bool SimMemory::IsOldRuntimeAddress(const void *address) const {
  const auto value = reinterpret_cast<uintptr_t>(address);
  const auto start = reinterpret_cast<uintptr_t>(physical_);
  return moved_ && value >= start && value - start < kRuntimeRegionSize;
}

void SimMemory::CompleteVirtualMove() {
  if (moved_) return;
  // The virtual mappings must exist before the physical ones go. Both show the same file pages, so
  // the contents carry over.
  for (const auto &[offset, block] : blocks_) MapShared(virtual_ + offset, block.pages * kPage, file_, offset);
  // One reservation over the whole physical range replaces every old mapping at once.
  if (Reserve(kRuntimeRegionSize, physical_) == nullptr) ThrowErrno("vacating simulated runtime memory");
  // From here Base gives the virtual range, so later allocations and frees work there.
  moved_ = true;

  // Records are keyed by address, so the map is rebuilt: runtime entries shift by the distance
  // between the ranges and heap entries keep their keys. If the virtual range is lower, the
  // unsigned difference wraps and the addition wraps back. Pointers obtained from Find before the
  // move no longer hold.
  const uintptr_t delta = reinterpret_cast<uintptr_t>(virtual_) - reinterpret_cast<uintptr_t>(physical_);
  std::map<uintptr_t, Allocation> moved;
  for (auto &[start, allocation] : live_) {
    Allocation a = allocation;
    if (IsRuntimeType(a.type)) a.start += delta;
    moved.emplace(a.start, a);
  }
  live_ = std::move(moved);
}

bool SimMemory::IsAccessible(const void *address, size_t size) {
  std::ifstream maps("/proc/self/maps");
  if (!maps) throw std::runtime_error("cannot read /proc/self/maps");
  uintptr_t next = reinterpret_cast<uintptr_t>(address);
  const uintptr_t end = next + (size == 0 ? 1 : size);
  std::string line;
  // The kernel lists mappings in address order: walk them while they cover the range.
  while (next < end && std::getline(maps, line)) {
    unsigned long from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3) continue;
    if (to <= next) continue;
    // A gap before the next needed byte or an unreadable mapping ends the walk with the range
    // uncovered. For 0x20 bytes at 0x1FF0, readable mappings 0x1000-0x2000 and 0x2000-0x3000
    // advance the position to 0x2000 and then 0x3000, past the end at 0x2010.
    if (from > next || perms[0] != 'r') break;
    next = to;
  }
  return next >= end;
}
