// One boot of the board on the simulated platform, for the tests that drive the driver from its
// image entry: the firmware, a NOR flash behind the flash access protocol, the status code
// protocol, the HOB list with the NVRAM set-up HOB, and the services reached the way the
// operating system reaches them, through the system table. A failure of the code under test
// reported by the platform (a boot service after ExitBootServices, an allocation from an
// exit-boot-services notification) becomes a test failure.
//
// Typical use:
//   Boot boot;                              blank flash, everything installed
//   boot.hobs().AddGuidHob(...);            more HOBs of the earlier boot phase
//   ASSERT_EQ(boot.Load(), EFI_SUCCESS);    the image entry
//   ...boot.Set / Get / Names, boot.platform().LoaderExitBootServices()...
//   Boot next(boot.device().Frozen());      the next boot from the same flash
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver_entry.h"
#include "driver/driver_state.h"
#include "driver/nvram_mailbox.h"
#include "sim/flash_access.h"
#include "sim/hob_list.h"
#include "sim/nor_flash.h"
#include "sim/signature_service.h"
#include "sim/sim_platform.h"
#include "sim/smm_variable_handler.h"
#include "sim/spi_nor_chip.h"
#include "sim/spi_nor_parts.h"
#include "sim/status_code.h"
#include "support/board_fixture.h"
#include "support/store_builder.h"

namespace nvram_test {

struct BootOptions {
  // The status code protocol is there before the driver starts; otherwise InstallStatusCodes
  // puts it in later.
  bool status_codes = true;
  // The NVRAM set-up HOB for an area at the start of the flash and its backup right after it.
  bool nvram_hob = true;
  // The signature service is there before the driver starts; otherwise InstallSignatureService
  // puts it in later.
  bool signature_service = true;
  UINT32 area_size = 0x10000;
  size_t hob_capacity = HobList::kDefaultCapacity;
};

class Boot {
 public:
  static constexpr size_t kBlankFlashSize = 0x20000;

  explicit Boot(std::vector<uint8_t> flash = std::vector<uint8_t>(kBlankFlashSize, 0xFF), BootOptions options = {})
      : device_(std::move(flash)), hobs_(HobList::Handoff::Present, options.hob_capacity) {
    ResetDriverState();
    platform_ = std::make_unique<SimPlatform>();
    platform_->SetFailureHook([](const std::string& message) { ADD_FAILURE() << message; });
    access_ = std::make_unique<FlashAccess>(device_);
    access_->Install(*platform_);
    // The same flash is the chip on the SPI bus, for the SPI flash library.
    if (auto model = DefaultSpiNorModel(device_.Size())) {
      chip_ = std::make_unique<SpiNorChip>(device_, model->part, platform_->TicksPerMicrosecond());
      platform_->Spi().AttachChip(chip_.get());
    }
    if (options.status_codes) codes_.Install(*platform_);
    if (options.signature_service) service_.Install(*platform_);
    if (options.nvram_hob) {
      hobs_.AddGuidHob(kNvramHobGuid,
                       NvramHobData(access_->Base(), access_->Base() + options.area_size, options.area_size, 0));
    }
    platform_->InstallHobList(hobs_);
  }
  ~Boot() {
    access_.reset();
    platform_.reset();
    ResetDriverState();
  }
  Boot(const Boot&) = delete;
  Boot& operator=(const Boot&) = delete;

  EFI_STATUS Load() { return NvramImageEntry(platform_->ImageHandle(), platform_->SystemTable()); }

  // The services as the operating system reaches them: through the system table.
  EFI_RUNTIME_SERVICES* Rt() { return platform_->SystemTable()->RuntimeServices; }

  EFI_STATUS Set(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                 const std::vector<uint8_t>& data) {
    return Rt()->SetVariable(const_cast<CHAR16*>(name.c_str()), const_cast<EFI_GUID*>(&guid), attributes, data.size(),
                             data.empty() ? nullptr : const_cast<uint8_t*>(data.data()));
  }
  EFI_STATUS Get(const std::u16string& name, const EFI_GUID& guid, std::vector<uint8_t>* out,
                 UINT32* attributes = nullptr) {
    std::vector<uint8_t> buffer(65536);
    UINTN size = buffer.size();
    EFI_STATUS status = Rt()->GetVariable(const_cast<CHAR16*>(name.c_str()), const_cast<EFI_GUID*>(&guid), attributes,
                                          &size, buffer.data());
    if (status == EFI_SUCCESS && out != nullptr) out->assign(buffer.begin(), buffer.begin() + size);
    return status;
  }
  // Every name GetNextVariableName hands out, from the start.
  std::vector<std::u16string> Names() {
    std::vector<std::u16string> names;
    CHAR16 name[256] = {};
    EFI_GUID guid{};
    for (;;) {
      UINTN size = sizeof(name);
      if (Rt()->GetNextVariableName(&size, name, &guid) != EFI_SUCCESS) return names;
      names.emplace_back(name);
    }
  }

  // The 24 bytes of NvramMailBox as published; all 0 when it cannot be read.
  std::array<uint8_t, SmmVariableHandler::kMailboxSize> Mailbox() {
    std::array<uint8_t, SmmVariableHandler::kMailboxSize> bytes{};
    std::vector<uint8_t> value;
    if (Get(u"NvramMailBox", NVRAM_MAILBOX_GUID, &value) == EFI_SUCCESS && value.size() == bytes.size()) {
      std::memcpy(bytes.data(), value.data(), bytes.size());
    }
    return bytes;
  }
  // The SMM side, found through the mailbox, installs its communication protocol and connects:
  // from then on writes are forwarded. Only after a successful Load.
  SmmVariableHandler& ConnectSmm() {
    smm_ = std::make_unique<SmmVariableHandler>(Mailbox());
    smm_->Install(*platform_);
    EXPECT_EQ(smm_->Connect(), EFI_SUCCESS);
    return *smm_;
  }
  // The status code protocol, installed now.
  void InstallStatusCodes() { codes_.Install(*platform_); }
  // The signature service, installed now (as by a driver loaded after this one).
  void InstallSignatureService() { service_.Install(*platform_); }

  SimPlatform& platform() { return *platform_; }
  NorFlash& device() { return device_; }
  FlashAccess& flash() { return *access_; }
  // The SPI chip over the same flash; null when the flash size fits no chip model.
  SpiNorChip* chip() { return chip_.get(); }
  StatusCodeRecorder& codes() { return codes_; }
  SignatureService& signatures() { return service_; }
  HobList& hobs() { return hobs_; }
  SmmVariableHandler* smm() { return smm_.get(); }

 private:
  // Declared in this order so that the platform goes before everything it may call.
  NorFlash device_;
  std::unique_ptr<SpiNorChip> chip_;
  StatusCodeRecorder codes_;
  SignatureService service_;
  HobList hobs_;
  std::unique_ptr<SmmVariableHandler> smm_;
  std::unique_ptr<SimPlatform> platform_;
  std::unique_ptr<FlashAccess> access_;
};

// The stores alone over a flash that a Boot with the default options wrote (its areas at the start
// of the flash, the backup after the main area), set up without the driver entry: what the flash
// holds before a boot's own steps act on it. Null when the stores do not set up.
inline std::unique_ptr<SimulatedBoard> StoresOnly(const std::vector<uint8_t>& flash) {
  BoardLayout layout;
  layout.flash_size = flash.size();
  layout.area_size = BootOptions{}.area_size;
  layout.backup_offset = BootOptions{}.area_size;
  auto board = std::make_unique<SimulatedBoard>(layout, flash);
  if (board->Boot() != EFI_SUCCESS && gDriverState.StoreTable.NvStore == nullptr) return nullptr;
  return board;
}

// The flash after a boot from blank flash in which Store wrote through the services.
inline std::vector<uint8_t> FlashAfterBoot(const std::function<void(Boot&)>& store) {
  Boot boot;
  EXPECT_EQ(boot.Load(), EFI_SUCCESS);
  store(boot);
  return boot.device().Frozen();
}

// A StdDefaults image with one runtime variable ("Dflt", vendor A), as the data of the variable
// StdDefaults. A store that holds one gets a defaults store in the table and is not rebuilt from
// the firmware's defaults file by the store set-up.
inline ByteVec SmallDefaultsImage() {
  StoreBuilder defaults(512);
  VariableOptions runtime;
  runtime.runtime = true;
  defaults.AddVariable(u"Dflt", kVendorGuidA, {0x44}, runtime);
  return defaults.image();
}

}  // namespace nvram_test
