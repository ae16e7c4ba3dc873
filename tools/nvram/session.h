// One boot of the driver core over a flash image: the simulated platform with the flash access
// protocol over a NOR flash device that holds the image, a status-code recorder and a HOB list
// whose set-up HOB describes the layout; then the driver's own store set-up. Requests go through
// the driver's variable services. At most one session exists at a time (the simulated platform
// and the driver state are process-wide).
#pragma once

#include <memory>
#include <optional>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/uefi_types.h"
#include "sim/firmware_volume.h"
#include "sim/flash_access.h"
#include "sim/hob_list.h"
#include "sim/nor_flash.h"
#include "sim/signature_service.h"
#include "sim/sim_platform.h"
#include "sim/spi_nor_chip.h"
#include "sim/spi_nor_parts.h"
#include "sim/status_code.h"
#include "tools/nvram/image.h"
#include "tools/nvram/text.h"

namespace nvram_tool {

struct Variable {
  VariableId id;
  UINT32 attributes = 0;
  Bytes data;
  EFI_STATUS readStatus = EFI_SUCCESS;  // GetVariable's error when the variable cannot be read
};

// The figures of QueryVariableInfo.
struct StorageFigures {
  EFI_STATUS status = EFI_SUCCESS;
  UINT64 maximumStorage = 0;
  UINT64 remainingStorage = 0;
  UINT64 maximumVariableSize = 0;
};

class DriverSession {
 public:
  // Flash addresses of the image: device offset 0 is mapped here.
  static constexpr UINT64 kFlashBase = FlashAccess::kDefaultBase;

  // Writes = false adds the no-flash-writes bit to the layout's flags, so that the driver loads
  // the area read-only and keeps every change in memory. Defaults, when given, is served as the
  // raw section of the defaults file in a firmware volume, where a rebuild from the firmware
  // defaults looks for it.
  // How the driver starts: its store set-up alone, or the whole driver through its image entry
  // point (services placed into the tables, events and protocols registered).
  enum class Start { kStoreSetUp, kImageEntry };

  DriverSession(Bytes image, const Layout &layout, bool writes, const std::optional<Bytes> &defaults = std::nullopt,
                Start start = Start::kStoreSetUp);
  ~DriverSession();
  DriverSession(const DriverSession &) = delete;
  DriverSession &operator=(const DriverSession &) = delete;

  // The simulated firmware the driver runs on.
  SimPlatform &Platform() { return platform_; }

  // Secure Boot as the driver entry starts it after the store set-up: the signature service
  // (the simulation's stand-in) is installed and the mode machine reconciles the stored mode with
  // PK and publishes its variables (which may write DeploymentModeNv and VendorKeysNv); the
  // certificate reader's pool and the append buffer are made as library start-up makes them. Needed
  // before authenticated writes; the image entry does it itself.
  void StartSecureBoot();

  // What SetUpStores (or the image entry) returned.
  EFI_STATUS SetupStatus() const { return setupStatus_; }

  // GetNextVariableName over all stores, each variable read with GetVariable. A variable that
  // cannot be read is listed with its readStatus; *status is the enumeration's.
  std::vector<Variable> ListVariables(EFI_STATUS *status);
  EFI_STATUS GetVariable(const VariableId &id, UINT32 *attributes, Bytes *data);
  // Through DispatchSetVariable: the checks, the lock list and the hooks apply.
  EFI_STATUS SetVariable(const VariableId &id, UINT32 attributes, std::span<const uint8_t> data);
  StorageFigures Query(UINT32 attributes);

  // The SPI flash chip the image is the content of (the model --chip named, or the default for
  // the image's size), or none; and what the driver's flash library identified on it.
  const std::optional<SpiNorModel> &Chip() const { return chipModel_; }
  struct IdentifiedPart {
    std::string name;
    uint32_t jedecId = 0;
    uint32_t size = 0;
    uint32_t eraseBlock = 0;
    uint32_t programUnit = 0;
  };
  std::optional<IdentifiedPart> FlashPart() const;

  // The flash content now.
  std::span<const uint8_t> Flash() const { return device_.Bytes(); }
  // Image offset of the area the non-volatile store is bound to, or none without a flash store.
  std::optional<uint64_t> ActiveAreaOffset() const;

  // Status codes since the last ClearReports: full area rewrites started, flash update failures.
  size_t AreaRewrites() const;
  size_t FlashFailures() const;
  void ClearReports() { recorder_.Clear(); }

  // The non-volatile store's bytes in use now (records, GUID table) and the free space before a
  // compaction, by the same measure as QueryVariableInfo applies to the compacted copy.
  struct StoreUse {
    uint64_t recordsEnd = 0;  // offset of the free pointer in the area
    int guidCount = 0;
    uint64_t freeNow = 0;
  };
  StoreUse NvStoreUse() const;

 private:
  NorFlash device_;
  SimPlatform platform_;
  std::optional<SpiNorModel> chipModel_;
  std::unique_ptr<SpiNorChip> chip_;
  StatusCodeRecorder recorder_;
  SignatureService signatures_;
  bool secureBootStarted_ = false;
  FlashAccess access_;
  FirmwareVolume volume_;
  HobList hobList_;
  EFI_STATUS setupStatus_ = EFI_NOT_STARTED;
};

}  // namespace nvram_tool
