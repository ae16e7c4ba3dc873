/*
 * Allocates and frees pages and pool through the boot services table and compares the status codes
 * with what the simulated memory has recorded: type, extent, live blocks and counters. The first
 * tests cover that bookkeeping, refused requests and an injected failure. The later ones cover
 * runtime memory, where real page protection makes a stray or stale access fault. Each fixture
 * test starts with a fresh platform, so the counters can be compared with exact totals, refused
 * calls included. The last test builds the memory model on its own, because it has to watch its
 * destruction.
 */
#include "sim/sim_memory.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/platform_services.h"
#include "sim/sim_platform.h"

namespace {

class SimMemoryTest : public testing::Test {
 protected:
  // Returns the block as a pointer; a failed allocation is reported but does not stop the test.
  VOID *Pages(EFI_MEMORY_TYPE type, UINTN pages) {
    EFI_PHYSICAL_ADDRESS address = 0;
    EXPECT_EQ(gBS->AllocatePages(AllocateAnyPages, type, pages, &address), EFI_SUCCESS);
    return reinterpret_cast<VOID *>(address);
  }
  VOID *Pool(EFI_MEMORY_TYPE type, UINTN size) {
    VOID *buffer = nullptr;
    EXPECT_EQ(gBS->AllocatePool(type, size, &buffer), EFI_SUCCESS);
    return buffer;
  }

  SimPlatform platform;
  // Bound to the member above, so platform has to stay declared first.
  SimMemory &memory = platform.Memory();
};

TEST_F(SimMemoryTest, TellsRuntimeFromBootTimeMemory) {
  struct Case {
    EFI_MEMORY_TYPE type;
    bool runtime;
  };
  // Only the two runtime services types count as runtime memory. ACPI NVS and the OS-defined type
  // fall on the boot-time side and are counted as outstanding there.
  const Case cases[] = {
      {EfiRuntimeServicesData, true},
      {EfiRuntimeServicesCode, true},
      {EfiBootServicesData, false},
      {EfiBootServicesCode, false},
      {EfiACPIMemoryNVS, false},
      {static_cast<EFI_MEMORY_TYPE>(0x80000001u), false},  // an OS-defined type
  };
  size_t bootTime = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    auto *pages = static_cast<uint8_t *>(Pages(c.type, 2));
    auto *pool = static_cast<uint8_t *>(Pool(c.type, 24));
    // Nothing is freed in this loop. Each boot-time round leaves a page block and a pool block
    // behind, so the total grows by two and ends at 8 after four such types.
    bootTime += c.runtime ? 0 : 2;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pages) % EFI_PAGE_SIZE, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pool) % 8, 0u);
    EXPECT_EQ(memory.IsRuntimeMemory(pages + 100), c.runtime);
    // The range must lie wholly inside one allocation: 8192 bytes fit in two pages, 8193 do not.
    EXPECT_EQ(memory.IsRuntimeMemory(pages, 2 * EFI_PAGE_SIZE), c.runtime);
    EXPECT_FALSE(memory.IsRuntimeMemory(pages, 2 * EFI_PAGE_SIZE + 1)) << "runs past the allocation";
    // The pool block ends at the size asked for: of 24 bytes, offset 23 is the last inside and
    // offset 24 is already outside.
    EXPECT_EQ(memory.IsRuntimeMemory(pool + 23), c.runtime);
    EXPECT_FALSE(memory.IsRuntimeMemory(pool + 24));
    EXPECT_EQ(memory.MemoryTypeOf(pages + 2 * EFI_PAGE_SIZE - 1), c.type);
    EXPECT_EQ(memory.MemoryTypeOf(pool), c.type);
    EXPECT_EQ(memory.BootTimeAllocationsOutstanding(), bootTime);
  }
  int local = 0;
  // A stack variable belongs to no allocation, so it is not runtime memory and has no memory type
  // at all.
  EXPECT_FALSE(memory.IsRuntimeMemory(&local));
  EXPECT_EQ(memory.MemoryTypeOf(&local), std::nullopt);
  // Six types with one page call and one pool call each; the counters do not depend on the number
  // of pages or bytes.
  EXPECT_EQ(memory.GetCounters().pageAllocations, 6u);
  EXPECT_EQ(memory.GetCounters().poolAllocations, 6u);
}

TEST_F(SimMemoryTest, AllBootTimeFreedIgnoresRuntimeMemory) {
  // Stays allocated to the end. It must not keep AllBootTimeFreed from becoming true, but it is
  // still the one live allocation counted at the end.
  Pages(EfiRuntimeServicesData, 1);
  VOID *pages = Pages(EfiBootServicesData, 3);
  VOID *pool = Pool(EfiBootServicesData, 100);
  EXPECT_FALSE(memory.AllBootTimeFreed());
  EXPECT_EQ(gBS->FreePool(pool), EFI_SUCCESS);
  EXPECT_EQ(memory.BootTimeAllocationsOutstanding(), 1u);
  EXPECT_EQ(gBS->FreePages(reinterpret_cast<uintptr_t>(pages), 3), EFI_SUCCESS);
  EXPECT_TRUE(memory.AllBootTimeFreed());
  EXPECT_EQ(memory.LiveAllocations(), 1u);
  // A freed block is forgotten together with its type.
  EXPECT_EQ(memory.MemoryTypeOf(pool), std::nullopt);
}

TEST_F(SimMemoryTest, FreesMustMatchAnAllocation) {
  auto *pages = static_cast<uint8_t *>(Pages(EfiBootServicesData, 2));
  auto *pool = static_cast<uint8_t *>(Pool(EfiBootServicesData, 16));
  const auto base = reinterpret_cast<uintptr_t>(pages);

  struct PageCase {
    const char *name;
    EFI_PHYSICAL_ADDRESS address;
    UINTN pages;
    EFI_STATUS status;
  };
  // A page block can only be freed whole, from its first page and with its exact page count. A
  // misaligned address gets a different status, because it could not be the start of any page
  // block.
  const PageCase pageCases[] = {
      {"too few pages", base, 1, EFI_NOT_FOUND},
      {"too many pages", base, 3, EFI_NOT_FOUND},
      {"second page", base + EFI_PAGE_SIZE, 1, EFI_NOT_FOUND},
      {"not page aligned", base + 8, 2, EFI_INVALID_PARAMETER},
  };
  for (const PageCase &c : pageCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gBS->FreePages(c.address, c.pages), c.status);
  }
  // An address inside the pool block, a block that came from AllocatePages, and null; FreePool
  // takes only the start of a pool block.
  for (VOID *bad : {static_cast<VOID *>(pool + 8), static_cast<VOID *>(pages), static_cast<VOID *>(nullptr)}) {
    EXPECT_EQ(gBS->FreePool(bad), EFI_INVALID_PARAMETER);
  }
  // Four refused page frees and three refused pool frees. Both blocks are still live and can be
  // freed properly below.
  EXPECT_EQ(memory.GetCounters().refusedFrees, 7u);
  EXPECT_EQ(memory.LiveAllocations(), 2u);

  EXPECT_EQ(gBS->FreePages(base, 2), EFI_SUCCESS);
  EXPECT_EQ(gBS->FreePool(pool), EFI_SUCCESS);
  EXPECT_EQ(gBS->FreePages(base, 2), EFI_NOT_FOUND) << "double free";
  EXPECT_EQ(gBS->FreePool(pool), EFI_INVALID_PARAMETER) << "double free";
  // Only frees that succeeded are counted here, so the second attempts leave both counters at 1.
  EXPECT_EQ(memory.GetCounters().pageFrees, 1u);
  EXPECT_EQ(memory.GetCounters().poolFrees, 1u);
}

TEST_F(SimMemoryTest, TheNthAllocationCanBeMadeToFail) {
  // Pool and page requests share one count, so the page request after the pool request is the
  // second and fails. The failure happens once: the same request succeeds when repeated.
  memory.FailNthAllocation(2);
  VOID *buffer = nullptr;
  EFI_PHYSICAL_ADDRESS address = 0;
  EXPECT_EQ(gBS->AllocatePool(EfiBootServicesData, 8, &buffer), EFI_SUCCESS);
  EXPECT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &address), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 1, &address), EFI_SUCCESS);
  EXPECT_EQ(memory.GetCounters().failedAllocations, 1u);
  EXPECT_EQ(memory.LiveAllocations(), 2u);
}

TEST_F(SimMemoryTest, RefusesInvalidRequests) {
  EFI_PHYSICAL_ADDRESS address = 0;
  VOID *buffer = nullptr;
  const auto invalidType = static_cast<EFI_MEMORY_TYPE>(EfiMaxMemoryType);
  // The last value below the ranges that UEFI leaves to OEMs and OS loaders, so it is neither a
  // defined type nor a custom one.
  const auto reservedType = static_cast<EFI_MEMORY_TYPE>(0x6FFFFFFFu);
  EXPECT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->AllocatePages(AllocateAnyPages, invalidType, 1, &address), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->AllocatePages(AllocateAnyPages, reservedType, 1, &address), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiPersistentMemory, 1, &address), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, 0, &address), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->AllocatePages(MaxAllocateType, EfiBootServicesData, 1, &address), EFI_INVALID_PARAMETER);
  // The type and page count are valid here; a request for a fixed address is answered with not
  // found.
  EXPECT_EQ(gBS->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &address), EFI_NOT_FOUND);
  // Multiplying this page count by the page size wraps around in 64 bits, so the size has to be
  // refused before the product is used.
  EXPECT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, ~UINTN{0}, &address), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(gBS->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->AllocatePool(invalidType, 8, &buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->AllocatePool(EfiBootServicesData, ~UINTN{0}, &buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(memory.LiveAllocations(), 0u);
  // Eight page requests and three pool requests. Calls refused for a bad argument count as failed
  // just like those that ran out of memory.
  EXPECT_EQ(memory.GetCounters().failedAllocations, 11u);
}

// Runtime memory lives in its own mapped region: overruns, use after free and leftovers after
// destruction show up as inaccessible memory.

TEST_F(SimMemoryTest, ARuntimeBlockIsFollowedByAnInaccessiblePage) {
  struct Case {
    const char *name;
    bool pages;
    size_t size;  // bytes
  };
  // The sizes are multiples of 8, or take 8 bytes in the case of the empty pool. A block can
  // therefore end exactly at a page end and still start 8-byte aligned: 24 bytes start at offset
  // 4072 of their page, 5000 bytes at offset 3192 of the first of two.
  const Case cases[] = {
      {"one page", true, EFI_PAGE_SIZE},
      {"three pages", true, 3 * EFI_PAGE_SIZE},
      {"small pool", false, 24},
      {"pool of a whole page", false, EFI_PAGE_SIZE},
      {"pool across pages", false, 5000},
      {"empty pool", false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto *p = static_cast<uint8_t *>(c.pages ? Pages(EfiRuntimeServicesData, c.size / EFI_PAGE_SIZE)
                                             : Pool(EfiRuntimeServicesData, c.size));
    // Allocated so that the byte past the first block is shown to be inaccessible even when
    // another block has been handed out after it.
    Pages(EfiRuntimeServicesData, 1);  // the next block
    // An empty pool request still yields a usable block of 8 bytes, which is why its first byte
    // can be read below.
    const size_t footprint = c.size == 0 ? 8 : c.size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (c.pages ? EFI_PAGE_SIZE : 8), 0u);
    EXPECT_TRUE(SimMemory::IsAccessible(p, footprint));
    EXPECT_FALSE(SimMemory::IsAccessible(p + footprint)) << "the first byte past the block faults";
    EXPECT_EQ(p[0], SimMemory::kFillByte);
  }
}

TEST_F(SimMemoryTest, FreedRuntimeMemoryIsInaccessibleAndNotHandedOutAgain) {
  auto *pages = static_cast<uint8_t *>(Pages(EfiRuntimeServicesData, 2));
  auto *pool = static_cast<uint8_t *>(Pool(EfiRuntimeServicesCode, 64));
  ASSERT_EQ(gBS->FreePages(reinterpret_cast<uintptr_t>(pages), 2), EFI_SUCCESS);
  ASSERT_EQ(gBS->FreePool(pool), EFI_SUCCESS);
  EXPECT_FALSE(SimMemory::IsAccessible(pages));
  EXPECT_FALSE(SimMemory::IsAccessible(pages + 2 * EFI_PAGE_SIZE - 1));
  EXPECT_FALSE(SimMemory::IsAccessible(pool));
  auto *again = static_cast<uint8_t *>(Pages(EfiRuntimeServicesData, 2));
  // The same size and type are asked for again and must give another address; a stale pointer then
  // keeps faulting instead of reaching a new owner's data.
  EXPECT_NE(again, pages);
  EXPECT_NE(Pool(EfiRuntimeServicesCode, 64), static_cast<VOID *>(pool));
  EXPECT_TRUE(SimMemory::IsAccessible(again, 2 * EFI_PAGE_SIZE));
}

// The process's open descriptors and mappings of the runtime memory file.
size_t RuntimeFileUses() {
  size_t uses = 0;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) uses += line.find("simulated-runtime-memory") != std::string::npos;
  DIR *fds = opendir("/proc/self/fd");
  for (dirent *entry = readdir(fds); entry != nullptr; entry = readdir(fds)) {
    char target[256] = {};
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    // readlink writes no terminator. The zeroed buffer and the length one short of its size keep
    // the text terminated. Entries that are not links, such as the dot entries, return -1 and are
    // skipped.
    if (readlink(path.c_str(), target, sizeof target - 1) > 0) {
      uses += std::string(target).find("simulated-runtime-memory") != std::string::npos;
    }
  }
  closedir(fds);
  return uses;
}

TEST(SimMemoryLifetimeTest, DestructionReleasesTheRuntimeRegion) {
  // A baseline, so the test does not depend on whether other users of such a file exist in the
  // process.
  const size_t before = RuntimeFileUses();
  uint8_t *block = nullptr;
  {
    // Lives only in this inner scope; the checks after it run once the destructor has finished.
    SimMemory memory;
    EFI_PHYSICAL_ADDRESS address = 0;
    ASSERT_EQ(memory.AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 4, &address), EFI_SUCCESS);
    block = reinterpret_cast<uint8_t *>(address);
    EXPECT_TRUE(SimMemory::IsAccessible(block, 4 * EFI_PAGE_SIZE));
    EXPECT_GT(RuntimeFileUses(), before);
  }
  EXPECT_EQ(RuntimeFileUses(), before);
  // Asks about an address whose mapping is gone. IsAccessible is static and so needs no memory
  // object for this.
  EXPECT_FALSE(SimMemory::IsAccessible(block));
}

}  // namespace
