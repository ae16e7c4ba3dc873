// Test support for the flash-backed store: NVRAM area images built byte by byte (independently of
// the driver's header code), and a fixture with a simulated platform, a NOR flash device holding a
// main and a backup area, the flash access protocol over it, a status-code recorder and a scratch
// pool. The device can be replaced by a copy of its own content, as after a reset.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "driver/driver_state.h"
#include "persistence/flash_store_interface.h"
#include "persistence/scratch_pool.h"
#include "platform/driver_flags.h"
#include "platform/status_code.h"
#include "sim/flash_access.h"
#include "sim/nor_flash.h"
#include "sim/sim_platform.h"
#include "sim/status_code.h"
#include "store/store_info.h"

namespace nvram_test {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kFlashPage = NorFlash::kPageSize;
inline constexpr UINT64 kFlashBase = FlashAccess::kDefaultBase;

// Stored state bytes (the complement of the logical state).
inline constexpr uint8_t kStoredInUse = 0xF0;       // S = 0x0F
inline constexpr uint8_t kStoredNotAdopted = 0xF8;  // S = 0x07
inline constexpr uint8_t kStoredRebuilding = 0xFC;  // S = 0x03
inline constexpr uint8_t kStoredSuperseded = 0xE0;  // S = 0x1F
inline constexpr uint8_t kStoredErased = 0xFF;      // S counted 0x20

inline constexpr uint32_t kUpdateFailType = 0x80000002u;
inline constexpr uint32_t kUpdateFailValue = 0x00051008u;
inline constexpr uint32_t kProgressType = 0x00000001u;
inline constexpr uint32_t kRewriteProgressValue = 0x03108001u;

inline void PutU16(Bytes &b, size_t at, uint16_t v) {
  b.at(at) = static_cast<uint8_t>(v);
  b.at(at + 1) = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(Bytes &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutU64(Bytes &b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

// How an area header is laid out.
struct HeaderLayout {
  uint16_t extOffset = 0;  // 0: no extension header
  uint32_t extSize = 0;
  uint8_t stored = kStoredInUse;
  uint64_t fvLength = 0;  // 0: the image size
  uint16_t headerLength = 72;
  uint32_t signature = 0x4856465F;  // "_FVH"
};

// The header end the header rules give for a valid header.
inline size_t HeaderEndOf(const HeaderLayout &h) {
  return h.extOffset == 0 ? 72 : (h.extOffset + h.extSize + 7u) / 8u * 8u;
}

// An area image of Size bytes, erased, with a firmware volume header as a real build tool writes
// it (zero vector, file system GUID, attributes, checksum, revision and block map filled in), an
// optional extension header and an FFS file header carrying the state byte.
inline Bytes MakeArea(size_t size, const HeaderLayout &h = {}) {
  Bytes b(size, 0xFF);
  for (size_t i = 0; i < 32; ++i) b.at(i) = i < 16 ? 0x00 : static_cast<uint8_t>(0xA0 + i);
  PutU64(b, 32, h.fvLength != 0 ? h.fvLength : size);
  PutU32(b, 40, h.signature);
  PutU32(b, 44, 0x0004FEFF);  // attributes
  PutU16(b, 48, h.headerLength);
  PutU16(b, 50, 0x1234);  // checksum (never maintained)
  PutU16(b, 52, h.extOffset);
  b.at(54) = 0x00;
  b.at(55) = 0x02;                                     // revision
  PutU32(b, 56, static_cast<uint32_t>(size / 4096));  // block map: blocks, block length, end
  PutU32(b, 60, 4096);
  PutU64(b, 64, 0);
  bool offsetInRange = h.extOffset >= 72 && h.extOffset <= 212;
  if (offsetInRange) {
    for (size_t i = 0; i < 16; ++i) b.at(h.extOffset + i) = static_cast<uint8_t>(0x30 + i);  // FvName
    PutU32(b, h.extOffset + 16, h.extSize);
  }
  // A header that breaks the extension rules still gets its FFS file header, right after the
  // firmware volume header.
  bool extValid = h.extOffset == 0 || (offsetInRange && h.extSize >= 20 && h.extSize <= 160);
  size_t H = extValid ? HeaderEndOf(h) : 72;
  for (size_t i = 0; i < 23; ++i) b.at(H + i) = static_cast<uint8_t>(0x60 + i);  // FFS name, sums, ...
  b.at(H + 23) = h.stored;
  return b;
}

// Record-like content (never 0xFF bytes) from Offset up to Offset + Length, from a seed.
inline void FillRecords(Bytes &b, size_t offset, size_t length, uint8_t seed) {
  for (size_t i = 0; i < length; ++i) b.at(offset + i) = static_cast<uint8_t>((seed + i * 7) % 0xFE);
}

class FlashStoreTest : public ::testing::Test {
 protected:
  static constexpr size_t kDeviceSize = 0x40000;
  static constexpr size_t kAreaSize = 0x10000;
  static constexpr uint64_t kMainOffset = 0x08000;
  static constexpr uint64_t kBackupOffset = 0x20000;
  static constexpr uint64_t kMainAddress = kFlashBase + kMainOffset;
  static constexpr uint64_t kBackupAddress = kFlashBase + kBackupOffset;
  static constexpr uint8_t kGuard = 0x5A;  // device bytes outside both areas
  static constexpr size_t kScratchSlot = 0x10000;

  void SetUp() override {
    recorder_.Install(platform_);
    Restart();
  }

  void TearDown() override {
    CheckDevice();
    EXPECT_EQ(ScratchSlotsInUse(), 0u) << "a scratch slot was not released";
    access_.reset();
    device_.reset();
    ResetDriverState();
  }

  // The device of SetUp: both areas erased, guard bytes around them.
  static Bytes ErasedDevice() {
    Bytes content(kDeviceSize, kGuard);
    std::fill(content.begin() + kMainOffset, content.begin() + kMainOffset + kAreaSize, 0xFF);
    std::fill(content.begin() + kBackupOffset, content.begin() + kBackupOffset + kAreaSize, 0xFF);
    return content;
  }

  // Starts the driver afresh (driver state, scratch pool, recorded reports, image) over a device
  // holding Content, as after a reset.
  void Restart(Bytes content) {
    if (device_) CheckDevice();
    ResetDriverState();
    platform_.BindServiceTables();
    recorder_.Clear();
    scratch_.assign(3 * kScratchSlot, 0);
    gDriverState.StoreTable.ScratchBlock = scratch_.data();
    gDriverState.StoreTable.ScratchBlockSize = static_cast<UINT32>(scratch_.size());
    Attach(std::move(content));
    image_.assign(kAreaSize, 0x00);
  }
  void Restart() { Restart(ErasedDevice()); }
  // The next boot: the driver starts afresh over what the flash holds now.
  void Reboot() { Restart(device().Frozen()); }

  // What every test leaves behind on the device it used.
  void CheckDevice() {
    if (!checkDeviceOnTearDown_) return;
    EXPECT_EQ(device().Totals().programFaults, 0u) << "a program tried to turn a 0 bit into 1";
    EXPECT_EQ(access().RefusedCalls(), 0u) << "an erase or write outside EnableWrites/DisableWrites";
    EXPECT_FALSE(access().WritesEnabled()) << "writes left enabled";
    EXPECT_TRUE(GuardIntact()) << "flash outside the two areas changed";
  }

  // Replaces the device by one holding Content (as the next boot sees the flash) and points the
  // driver's flash store at it.
  void Attach(Bytes content) {
    access_.reset();
    device_ = std::make_unique<NorFlash>(std::move(content));
    device_->AddArea("main", kMainOffset, kAreaSize);
    device_->AddArea("backup", kBackupOffset, kAreaSize);
    access_ = std::make_unique<FlashAccess>(*device_);
    gDriverState.FlashStore.Flash = access_->Protocol();
  }

  // Sets the configured areas as set-up does.
  void Configure(bool withBackup) {
    gDriverState.FlashStore.ActiveArea = kMainAddress;
    gDriverState.FlashStore.BackupArea = withBackup ? kBackupAddress : 0;
    gDriverState.FlashStore.Flash = access_->Protocol();
  }

  void PutArea(uint64_t offset, const Bytes &area) {
    ASSERT_LE(offset + area.size(), device().Size());
    std::copy(area.begin(), area.end(), device().MutableBytes().begin() + static_cast<ptrdiff_t>(offset));
  }
  Bytes AreaBytes(uint64_t offset, size_t size = kAreaSize) const {
    auto bytes = device_->Bytes();
    return Bytes(bytes.begin() + static_cast<ptrdiff_t>(offset),
                 bytes.begin() + static_cast<ptrdiff_t>(offset + size));
  }
  uint8_t StoredStateAt(uint64_t offset, size_t headerEnd = 72) const {
    return device_->Bytes()[offset + headerEnd + 23];
  }

  // The device offset of the area the image now belongs to (ActiveArea).
  uint64_t ActiveOffset() const { return gDriverState.FlashStore.ActiveArea - kFlashBase; }

  // The invariant of the layer: the image and the area it belongs to (Image + Delta) are
  // byte-identical. Reports the first difference.
  ::testing::AssertionResult ImageMatchesFlash(const Bytes &image) const {
    const FLASH_STORE_INTERFACE &f = gDriverState.FlashStore;
    uint64_t flashAddress = reinterpret_cast<uint64_t>(image.data()) + f.Delta;
    if (flashAddress != f.ActiveArea) {
      return ::testing::AssertionFailure() << "Delta does not map the image onto ActiveArea";
    }
    uint64_t offset = flashAddress - kFlashBase;
    auto bytes = device_->Bytes();
    if (offset + image.size() > bytes.size()) return ::testing::AssertionFailure() << "area off the device";
    for (size_t i = 0; i < image.size(); ++i) {
      if (image[i] != bytes[offset + i]) {
        char text[96];
        std::snprintf(text, sizeof(text), "image and flash differ first at offset 0x%zx: image 0x%02x, flash 0x%02x",
                      i, image[i], bytes[offset + i]);
        return ::testing::AssertionFailure() << text;
      }
    }
    return ::testing::AssertionSuccess();
  }

  bool GuardIntact() const {
    auto bytes = device_->Bytes();
    for (size_t i = 0; i < bytes.size(); ++i) {
      bool inArea = (i >= kMainOffset && i < kMainOffset + kAreaSize) ||
                    (i >= kBackupOffset && i < kBackupOffset + kAreaSize);
      if (!inArea && bytes[i] != kGuard) return false;
    }
    return true;
  }

  size_t FailureReports() const { return recorder_.Count(kUpdateFailType, kUpdateFailValue); }
  size_t ProgressReports() const { return recorder_.Count(kProgressType, kRewriteProgressValue); }

  VAR_STORE_INTERFACE *io() { return FlashStoreInterface(); }
  NorFlash &device() { return *device_; }
  const NorFlash &device() const { return *device_; }
  FlashAccess &access() { return *access_; }
  FLASH_ACCESS_PROTOCOL *flash() { return access_->Protocol(); }

  SimPlatform platform_;
  StatusCodeRecorder recorder_;
  std::unique_ptr<NorFlash> device_;
  std::unique_ptr<FlashAccess> access_;
  Bytes scratch_;
  Bytes image_;
  bool checkDeviceOnTearDown_ = true;
};

}  // namespace nvram_test
