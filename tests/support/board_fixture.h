// A simulated board for tests that go through flash: a NOR flash device holding the NVRAM area
// (and optionally its backup area), the simulated platform with the flash access protocol and
// the status-code recorder installed, and the set-up HOB that describes the layout. Boot() starts
// the driver's stores from the device the way driver entry does; Reboot() models the next boot
// from whatever the device holds.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/driver_state.h"
#include "persistence/flash_store_interface.h"
#include "persistence/scratch_pool.h"
#include "persistence/store_setup.h"
#include "services/get_next_variable_name.h"
#include "services/get_variable.h"
#include "services/set_variable.h"
#include "persistence/defaults_rebuild.h"
#include "sim/firmware_volume.h"
#include "sim/flash_access.h"
#include "sim/hob_list.h"
#include "sim/nor_flash.h"
#include "sim/sim_platform.h"
#include "sim/status_code.h"
#include "store/store_info.h"
#include "support/store_builder.h"

namespace nvram_test {

struct BoardLayout {
  size_t flash_size = 0x20000;
  uint64_t main_offset = 0;
  uint32_t area_size = 0x8000;
  std::optional<uint64_t> backup_offset = 0x8000;
  uint32_t flags = 0;
};

class SimulatedBoard {
 public:
  explicit SimulatedBoard(BoardLayout layout = {}) : layout_(layout), device_(layout.flash_size) { AddAreas(); }
  SimulatedBoard(BoardLayout layout, std::vector<uint8_t> content) : layout_(layout), device_(std::move(content)) {
    AddAreas();
  }
  ~SimulatedBoard() { Shutdown(); }

  // Starts the stores from the device: fresh driver state, platform, protocols, HOB list.
  EFI_STATUS Boot() {
    Shutdown();
    ResetDriverState();
    platform_ = std::make_unique<SimPlatform>();
    flash_ = std::make_unique<FlashAccess>(device_);
    flash_->Install(*platform_);
    codes_ = std::make_unique<StatusCodeRecorder>();
    codes_->Install(*platform_);
    hobs_ = std::make_unique<HobList>();
    UINT64 base = flash_->Base();
    UINT64 backup = layout_.backup_offset ? base + *layout_.backup_offset : 0;
    hobs_->AddGuidHob(kNvramHobGuid, NvramHobData(base + layout_.main_offset, backup, layout_.area_size, layout_.flags));
    if (with_hob_) platform_->InstallHobList(*hobs_);
    if (defaults_file_) {
      volume_ = std::make_unique<FirmwareVolume>();
      volume_->AddFile(DEFAULTS_FILE_GUID, *defaults_file_);
      volume_->Install(*platform_);
    }
    return SetUpStores();
  }

  // The next boot from what the device holds now (after a power cut, its frozen content).
  EFI_STATUS Reboot() {
    std::vector<uint8_t> content = device_.Frozen();
    Shutdown();
    device_ = NorFlash(std::move(content));
    AddAreas();
    return Boot();
  }

  void Shutdown() {
    if (platform_) {
      EXPECT_EQ(ScratchSlotsInUse(), 0u) << "a scratch slot was not given back";
      EXPECT_TRUE(platform_->Memory().AllBootTimeFreed()) << "a boot-time allocation was not freed";
    }
    ResetDriverState();
    volume_.reset();
    hobs_.reset();
    codes_.reset();
    flash_.reset();
    platform_.reset();
  }

  // The memory image of the non-volatile store equals the area it was loaded from.
  bool NvImageMatchesFlash() const {
    const VAR_STORE_INFO* nv = gDriverState.StoreTable.NvStore;
    if (nv == nullptr) return false;
    uint64_t offset = gDriverState.FlashStore.ActiveArea - flash_->Base();
    auto bytes = device_.Bytes();
    if (offset + nv->ImageSize > bytes.size()) return false;
    return std::equal(nv->Image, nv->Image + nv->ImageSize, bytes.begin() + static_cast<ptrdiff_t>(offset));
  }

  // A firmware volume serving this raw section as the defaults file from the next boot on.
  void SetDefaultsFile(std::vector<uint8_t> section) { defaults_file_ = std::move(section); }
  // The NvramFlags of the set-up HOB from the next boot on.
  void SetFlags(uint32_t flags) { layout_.flags = flags; }
  // Boots without publishing the HOB list.
  void SetWithoutHob() { with_hob_ = false; }

  NorFlash& device() { return device_; }
  SimPlatform& platform() { return *platform_; }
  StatusCodeRecorder& codes() { return *codes_; }
  HobList& hobs() { return *hobs_; }
  const BoardLayout& layout() const { return layout_; }

 private:
  void AddAreas() {
    if (layout_.area_size == 0) return;
    device_.AddArea("main", layout_.main_offset, layout_.area_size);
    if (layout_.backup_offset) device_.AddArea("backup", *layout_.backup_offset, layout_.area_size);
  }

  BoardLayout layout_;
  NorFlash device_;
  std::unique_ptr<SimPlatform> platform_;
  std::unique_ptr<FlashAccess> flash_;
  std::unique_ptr<StatusCodeRecorder> codes_;
  std::unique_ptr<HobList> hobs_;
  std::unique_ptr<FirmwareVolume> volume_;
  std::optional<std::vector<uint8_t>> defaults_file_;
  bool with_hob_ = true;
};

// Variable access through the local services, for board tests.
inline EFI_STATUS SetVar(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                         const std::vector<uint8_t>& data) {
  return DispatchSetVariable(name.c_str(), &guid, attributes, data.size(), data.empty() ? nullptr : data.data());
}

inline std::optional<std::vector<uint8_t>> GetVar(const std::u16string& name, const EFI_GUID& guid,
                                                  UINT32* attributes = nullptr) {
  std::vector<uint8_t> buffer(70000);
  UINT64 size = buffer.size();
  if (GetVariableLocal(name.c_str(), &guid, attributes, &size, buffer.data()) != EFI_SUCCESS) return std::nullopt;
  buffer.resize(size);
  return buffer;
}

}  // namespace nvram_test
