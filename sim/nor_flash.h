// A NOR flash device: a byte array cut into 4 KiB erase pages. Erasing a page sets it to 0xFF;
// programming can only clear bits. The model counts what is asked of it, in total and per named
// address range, and can fail operations or lose power at a chosen point so that tests can
// interrupt the driver anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/uefi_types.h"

class NorFlash {
 public:
  static constexpr size_t kPageSize = 4096;

  enum class Op { Read, Erase, Program };

  // How the byte being programmed when power is lost ends up.
  enum class Tear {
    None,       // left as it was
    LowestBit,  // only the lowest of the bits that were to be cleared is cleared
    Mask,       // only the bits to be cleared that are also set in the given mask are cleared
  };

  // What was asked of the device. An operation counts when it was attempted, even when an
  // injected fault or a power cut stopped it; sizes are the requested ones. Operations refused
  // after a power cut count only in refusedOps of the totals.
  struct Counters {
    uint64_t readOps = 0;
    uint64_t bytesRead = 0;
    uint64_t eraseOps = 0;
    uint64_t pagesErased = 0;
    uint64_t programOps = 0;
    uint64_t bytesProgrammed = 0;
    uint64_t programFaults = 0;  // program operations that needed to turn a 0 bit into 1
    uint64_t refusedOps = 0;
  };

  // A device of Size bytes (a multiple of 4 KiB), erased.
  explicit NorFlash(size_t size);
  // A device holding Image (its size a multiple of 4 KiB).
  explicit NorFlash(std::vector<uint8_t> image);
  // A device holding the raw image stored in a file.
  static NorFlash FromFile(const std::filesystem::path &path);
  void SaveToFile(const std::filesystem::path &path) const;

  size_t Size() const { return bytes_.size(); }
  // The device content, for comparing memory images with flash.
  std::span<const uint8_t> Bytes() const { return bytes_; }
  // Direct access that bypasses counters and faults, for setting up content as an outside tool
  // would.
  std::span<uint8_t> MutableBytes() { return bytes_; }
  // A copy of the content, e.g. taken after a power cut to build the device of the next boot.
  std::vector<uint8_t> Frozen() const { return bytes_; }

  // Device operations. Offsets are device offsets; a range outside the device gives
  // EFI_INVALID_PARAMETER, an erase range not aligned to pages too. Zero-sized operations succeed
  // and count nothing. After a power cut every operation returns EFI_DEVICE_ERROR.
  EFI_STATUS Read(uint64_t offset, size_t size, void *out);
  EFI_STATUS Erase(uint64_t offset, size_t size);
  // Stores old AND value into each byte; a value with a 1 bit over a 0 bit is a program fault.
  EFI_STATUS Program(uint64_t offset, std::span<const uint8_t> data);

  // Named address ranges whose counters are kept separately (ranges may overlap).
  void AddArea(const std::string &name, uint64_t offset, size_t size);
  Counters Totals() const { return totals_; }
  Counters Area(std::string_view name) const;
  void ResetCounters();
  // Device offset of the first bad byte of each faulty program operation, in order.
  const std::vector<uint64_t> &ProgramFaultOffsets() const { return faultOffsets_; }

  // The nth next operation of the kind (1 = the next one) fails with EFI_DEVICE_ERROR after the
  // first doneBytes bytes of its range took effect (0: the device is untouched; e.g. 4096 for an
  // erase that got through its first page). One pending fault per kind; a new one replaces it.
  void FailNth(Op op, uint64_t nth, size_t doneBytes = 0);

  // Power is lost during the erase or program operation that follows the next n of them; that
  // operation takes effect on its first doneBytes bytes only.
  void CutPowerAfterOps(uint64_t n, size_t doneBytes = 0);
  // Power is lost while programming the byte that follows the next n programmed bytes (counted
  // over program operations; erases do not count and are not stopped by this). That byte is left
  // as Tear says.
  void CutPowerAfterBytes(uint64_t n, Tear tear = Tear::None, uint8_t mask = 0);
  // True once power was lost: the device refuses every further operation.
  bool PowerCut() const { return powerCut_; }
  // The kind of operation the power was lost in (erase or program), once it was.
  std::optional<Op> CutDuring() const { return cutDuring_; }
  // Power is lost now, between operations.
  void CutPower() { powerCut_ = true; }

 private:
  struct Range {
    uint64_t offset;
    size_t size;
  };
  struct Fault {
    uint64_t seq;  // the op sequence number (per kind) that fails
    size_t doneBytes;
  };

  EFI_STATUS Execute(Op op, uint64_t offset, size_t size, const uint8_t *in, uint8_t *out);
  void Count(Op op, uint64_t offset, size_t size, const uint8_t *in);
  void ApplyTear(uint64_t offset, uint8_t value);

  std::vector<uint8_t> bytes_;
  std::map<std::string, Range, std::less<>> areas_;
  std::map<std::string, Counters, std::less<>> areaCounters_;
  Counters totals_;
  std::vector<uint64_t> faultOffsets_;

  // Sequence numbers of attempted operations per kind, never reset.
  uint64_t seq_[3] = {0, 0, 0};
  std::optional<Fault> faults_[3];

  uint64_t changes_ = 0;  // attempted erase and program operations, never reset
  std::optional<uint64_t> cutAtChange_;
  size_t cutDoneBytes_ = 0;
  uint64_t bytesSinceArm_ = 0;
  std::optional<uint64_t> cutAtByte_;
  Tear tear_ = Tear::None;
  uint8_t tearMask_ = 0;
  bool powerCut_ = false;
  std::optional<Op> cutDuring_;
};
