/*
 * Lays out an info structure, an address table and three buffers in a single mapped page, linked
 * by 32-bit addresses, and hands the platform an interface pointing at the structure. The
 * constructor does all the linking, so installing only publishes the result, and the destructor
 * unmaps the page.
 */
#include "sim/mirror_table.h"

#include <sys/mman.h>

#include <cstring>
#include <stdexcept>

#include "sim/sim_platform.h"

namespace {

constexpr size_t kBlockSize = 0x1000;
constexpr size_t kInfo = 0x0;      // the structure the interface points to
constexpr size_t kTable = 0x40;    // "ACAB" and three addresses
constexpr size_t kBuffers = 0x100;  // the three buffers back to back

void Put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace

MirrorTable::MirrorTable(uint8_t fill, uint32_t signature) {
  // The low mapping lets the addresses survive the casts to 32 bits.
  void *p = mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (p == MAP_FAILED) throw std::runtime_error("no memory below 4 GiB for the mirror table");
  block_ = static_cast<uint8_t *>(p);
  std::memset(block_, 0, kBlockSize);
  Put32(block_ + kInfo + 28, TableAddress());
  Put32(block_ + kTable, signature);
  size_t at = kBuffers;
  for (int i = 0; i < 3; ++i) {
    // The buffers start at 0x100, 0x300 and 0x700 and end at 0xB00, inside the page.
    Put32(block_ + kTable + 4 + 4 * i, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block_ + at)));
    std::memset(block_ + at, fill, kSizes[i]);
    at += kSizes[i];
  }
  interface_.info = block_ + kInfo;
}

MirrorTable::~MirrorTable() { munmap(block_, kBlockSize); }

void MirrorTable::Install(SimPlatform &platform) { platform.InstallProtocol(kProtocolGuid, &interface_); }

uint32_t MirrorTable::TableAddress() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block_ + kTable)); }

// The index must be 0 to 2; it is not checked.
std::span<uint8_t> MirrorTable::Buffer(int index) {
  size_t at = kBuffers;
  for (int i = 0; i < index; ++i) at += kSizes[i];
  return {block_ + at, kSizes[index]};
}

// Only the table entry is cleared; Buffer still reaches the bytes.
void MirrorTable::Drop(int index) { Put32(block_ + kTable + 4 + 4 * index, 0); }
