/*
 * Translates flash addresses to device offsets and passes reads, erases and writes on to the NOR
 * device. The protocol functions take no This argument, so they reach their object through
 * current_ and need a live FlashAccess. Erase and Write check the range first, then the write
 * enable that EnableWrites and DisableWrites switch; Read works in either state.
 */
#include "sim/flash_access.h"

#include <span>
#include <stdexcept>

#include "sim/sim_platform.h"

FlashAccess::FlashAccess(NorFlash &device, UINT64 base) : device_(device), base_(base) {
  if (current_ != nullptr) throw std::logic_error("only one FlashAccess may exist at a time");
  if (base + device.Size() < base) throw std::invalid_argument("flash mapping wraps around");
  // Set after both checks: a constructor that throws gets no destructor call to clear current_
  // again.
  current_ = this;
  protocol_.Read = Read;
  protocol_.Erase = Erase;
  protocol_.Write = Write;
  protocol_.EnableWrites = EnableWrites;
  protocol_.DisableWrites = DisableWrites;
}

FlashAccess::~FlashAccess() { current_ = nullptr; }

EFI_HANDLE FlashAccess::Install(SimPlatform &platform) { return platform.InstallProtocol(kProtocolGuid, &protocol_); }

void FlashAccess::FailEnableWrites(uint64_t nth, uint64_t times) {
  if (nth == 0) throw std::invalid_argument("calls are counted from 1");
  // With 3 calls made so far, nth 1 and times 2 give the range [4, 6), so calls 4 and 5 fail. A
  // new request replaces the previous one.
  failFromCall_ = enableCalls_ + nth;
  failUntilCall_ = failFromCall_ + times;
}

bool FlashAccess::ToOffset(UINT64 address, UINT64 size, uint64_t *offset) const {
  if (address < base_) return false;
  const uint64_t start = address - base_;
  // Comparing size with the space left avoids the overflow that start + size could have. An empty
  // range at the very end passes.
  if (start > device_.Size() || size > device_.Size() - start) return false;
  *offset = start;
  return true;
}

EFI_STATUS EFIAPI FlashAccess::Read(UINT64 address, UINT64 size, VOID *buffer) {
  FlashAccess &f = *current_;
  uint64_t offset;
  if (!f.ToOffset(address, size, &offset) || (buffer == nullptr && size != 0)) return EFI_INVALID_PARAMETER;
  return f.device_.Read(offset, static_cast<size_t>(size), buffer);
}

EFI_STATUS EFIAPI FlashAccess::Erase(UINT64 address, UINT64 size) {
  FlashAccess &f = *current_;
  uint64_t offset;
  if (!f.ToOffset(address, size, &offset)) return EFI_INVALID_PARAMETER;
  if (!f.writesEnabled_) {
    ++f.refusedCalls_;
    return kRefusedStatus;
  }
  // Must come before the rounding, which would turn an empty range inside a page into that whole
  // page.
  if (size == 0) return EFI_SUCCESS;
  constexpr uint64_t page = NorFlash::kPageSize;
  // Rounds outward to whole pages: offset 0x1800 with size 0x1000 gives 0x1000 to 0x3000, two
  // pages.
  const uint64_t first = offset / page * page;
  const uint64_t end = (offset + size + page - 1) / page * page;
  return f.device_.Erase(first, static_cast<size_t>(end - first));
}

EFI_STATUS EFIAPI FlashAccess::Write(UINT64 address, UINT64 size, VOID *buffer) {
  FlashAccess &f = *current_;
  uint64_t offset;
  if (!f.ToOffset(address, size, &offset) || (buffer == nullptr && size != 0)) return EFI_INVALID_PARAMETER;
  if (!f.writesEnabled_) {
    ++f.refusedCalls_;
    return kRefusedStatus;
  }
  return f.device_.Program(offset, std::span<const uint8_t>(static_cast<const uint8_t *>(buffer), size));
}

EFI_STATUS EFIAPI FlashAccess::EnableWrites() {
  FlashAccess &f = *current_;
  const uint64_t call = ++f.enableCalls_;
  // A failing call is counted too, and leaves writesEnabled_ as it was.
  if (call >= f.failFromCall_ && call < f.failUntilCall_) return EFI_DEVICE_ERROR;
  f.writesEnabled_ = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FlashAccess::DisableWrites() {
  FlashAccess &f = *current_;
  ++f.disableCalls_;
  f.writesEnabled_ = false;
  return EFI_SUCCESS;
}
