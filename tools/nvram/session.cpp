/*
 * Boots the driver over an image held in memory and passes the tool's requests to the driver's
 * services. The constructor first builds the platform, chip, HOB list and protocols, then starts
 * the driver, which reads them. The methods afterwards translate between the tool's strings,
 * vectors and image offsets and the driver's buffers and mapped addresses. Several of them read
 * the driver's global state directly, so their answers hold only while this session lives.
 */
#include "tools/nvram/session.h"

#include "board/gpnv_area.h"
#include "driver/driver_entry.h"
#include "driver/driver_state.h"
#include "flash/spi_flash_library.h"
#include "flash/spi_flash_state.h"
#include "persistence/defaults_rebuild.h"
#include "persistence/flash_store_interface.h"
#include "persistence/store_setup.h"
#include "platform/status_code.h"
#include "secureboot/key_verification.h"
#include "secureboot/secure_boot_modes.h"
#include "secureboot/x509_pool.h"
#include "services/get_next_variable_name.h"
#include "services/get_variable.h"
#include "services/query_variable_info.h"
#include "services/set_variable.h"
#include "store/store_info.h"

namespace nvram_tool {

DriverSession::DriverSession(Bytes image, const Layout &layout, bool writes, const std::optional<Bytes> &defaults,
                             Start start)
    : device_(std::move(image)), access_(device_, kFlashBase) {
  // The driver state is process-wide, so what an earlier session left must go before anything is
  // bound.
  ResetDriverState();
  platform_.BindServiceTables();
  // The image is the content of the board's SPI flash chip too.
  chipModel_ = layout.chip.empty() ? DefaultSpiNorModel(device_.Size()) : FindSpiNorModel(layout.chip);
  // A part of the wrong size is an error only if the user named it. A default that does not fit is
  // dropped, and the session runs without a chip.
  if (chipModel_ && chipModel_->part.size != device_.Size()) {
    if (!layout.chip.empty()) {
      throw UsageError("--chip " + layout.chip + ": the part holds " + Hex(chipModel_->part.size) +
                       " bytes, the image " + Hex(device_.Size()));
    }
    chipModel_.reset();
  }
  if (chipModel_) {
    chip_ = std::make_unique<SpiNorChip>(device_, chipModel_->part, platform_.TicksPerMicrosecond());
    platform_.Spi().AttachChip(chip_.get());
  }
  UINT32 flags = layout.flags;
  if (!writes) flags |= TABLE_FLAG_NO_FLASH_WRITES;
  // Zero stands for no backup area. Offsets in the layout count from the start of the image, while
  // the HOB carries mapped addresses, hence the added base.
  const UINT64 backup = layout.backupOffset ? kFlashBase + *layout.backupOffset : 0;
  hobList_.AddGuidHob(NVRAM_HOB_GUID, NvramHobData(kFlashBase + layout.mainOffset, backup,
                                                   static_cast<UINT32>(layout.areaSize), flags));
  platform_.InstallHobList(hobList_);
  recorder_.Install(platform_);
  signatures_.Install(platform_);
  access_.Install(platform_);
  if (defaults) {
    volume_.AddFile(DEFAULTS_FILE_GUID, *defaults);
    volume_.Install(platform_);
  }
  // Everything the driver looks up must be installed by now. A failure is kept in setupStatus_ and
  // not thrown, so the caller has to check SetupStatus.
  if (start == Start::kImageEntry) {
    setupStatus_ = NvramImageEntry(platform_.ImageHandle(), platform_.SystemTable());
  } else {
    SpiFlashLibraryStartUp();  // what the image entry runs before the store set-up
    GpnvStartUp();             // the board's GPNV area, kept in step by the board data hooks
    setupStatus_ = SetUpStores();
  }
  // The image entry starts Secure Boot itself, so a later StartSecureBoot does nothing.
  secureBootStarted_ = start == Start::kImageEntry;
}

// Runs once per session. The pool and the buffer are made only if they do not exist yet, and both
// are in place before the mode machine starts.
void DriverSession::StartSecureBoot() {
  if (secureBootStarted_) return;
  secureBootStarted_ = true;
  // What library start-up makes for the authenticated writes: the certificate reader's pool and
  // the append buffer of key data.
  if (gX509Reader.Pool == nullptr) CreateX509Pool();
  if (gAuthWriteState.AppendBuffer == nullptr) CreateAuthWriteBuffer();
  InitSecureBootModes();
}

// The chip is detached here because chip_ is destroyed before platform_ (members go in reverse
// order of declaration), which would leave the platform with a dangling pointer.
DriverSession::~DriverSession() {
  ResetDriverState();
  platform_.Spi().AttachChip(nullptr);
}

// Ops is null when the flash library has no part selected, and the result is then empty.
std::optional<DriverSession::IdentifiedPart> DriverSession::FlashPart() const {
  if (gSpiFlash.Ops == nullptr) return std::nullopt;
  return IdentifiedPart{gSpiFlash.Ops->PartName, gSpiFlash.JedecId, gSpiFlash.FlashSize, gSpiFlash.Ops->EraseBlockSize,
                        gSpiFlash.Ops->ProgramUnit};
}

// The name buffer is both input and output: it starts as an empty name, which asks for the first
// variable, and each call continues from the name and GUID the last one left. On an error other
// than the end of the list, the variables gathered so far are still returned.
std::vector<Variable> DriverSession::ListVariables(EFI_STATUS *status) {
  std::vector<Variable> variables;
  std::u16string name(64, u'\0');
  EFI_GUID guid{};
  for (;;) {
    UINT64 nameSize = name.size() * sizeof(CHAR16);
    EFI_STATUS s = GetNextVariableNameLocal(&nameSize, name.data(), &guid);
    // nameSize is in bytes, the string counts characters: 130 bytes needed gives 66 characters,
    // one of them spare.
    if (s == EFI_BUFFER_TOO_SMALL) {
      // The buffer keeps the previous name, which the next call continues from.
      name.resize(static_cast<size_t>(nameSize / sizeof(CHAR16)) + 1, u'\0');
      continue;
    }
    if (s == EFI_NOT_FOUND) break;
    if (EFI_ERROR(s)) {
      *status = s;
      return variables;
    }
    Variable v;
    // Built from c_str so that the copy stops at the first NUL; the buffer itself is longer than
    // the name.
    v.id.name = std::u16string(name.c_str());
    v.id.guid = guid;
    // A failed read does not end the listing; the entry carries the error.
    v.readStatus = GetVariable(v.id, &v.attributes, &v.data);
    variables.push_back(std::move(v));
  }
  *status = EFI_SUCCESS;
  return variables;
}

// Asks for the size with no buffer, then reads into one of that size. Success on the first call
// means a value of zero bytes. *attributes is set only on success and may be null, but data must
// not be.
EFI_STATUS DriverSession::GetVariable(const VariableId &id, UINT32 *attributes, Bytes *data) {
  UINT64 size = 0;
  UINT32 attr = 0;
  EFI_STATUS s = GetVariableLocal(id.name.c_str(), &id.guid, &attr, &size, nullptr);
  if (s == EFI_BUFFER_TOO_SMALL) {
    data->assign(static_cast<size_t>(size), 0);
    s = GetVariableLocal(id.name.c_str(), &id.guid, &attr, &size, data->data());
  } else if (s == EFI_SUCCESS) {
    data->clear();
  }
  if (s == EFI_SUCCESS) {
    data->resize(static_cast<size_t>(size));
    if (attributes != nullptr) *attributes = attr;
  }
  return s;
}

EFI_STATUS DriverSession::SetVariable(const VariableId &id, UINT32 attributes, std::span<const uint8_t> data) {
  // An empty span is passed as a null pointer with size zero.
  return DispatchSetVariable(id.name.c_str(), &id.guid, attributes, data.size(), data.empty() ? nullptr : data.data());
}

StorageFigures DriverSession::Query(UINT32 attributes) {
  StorageFigures f;
  f.status = QueryVariableInfoLocal(attributes, &f.maximumStorage, &f.remainingStorage, &f.maximumVariableSize);
  return f;
}

std::optional<uint64_t> DriverSession::ActiveAreaOffset() const {
  const VAR_STORE_INFO *nv = gDriverState.StoreTable.NvStore;
  // An active area below the mapped base would make the subtraction wrap, so it counts as none.
  if (nv == nullptr || gDriverState.FlashStore.Flash == nullptr || gDriverState.FlashStore.ActiveArea < kFlashBase) {
    return std::nullopt;
  }
  return gDriverState.FlashStore.ActiveArea - kFlashBase;
}

size_t DriverSession::AreaRewrites() const { return recorder_.Count(EFI_PROGRESS_CODE, STATUS_CODE_AREA_REWRITE); }

size_t DriverSession::FlashFailures() const {
  return recorder_.Count(EFI_ERROR_CODE | EFI_ERROR_MAJOR, STATUS_CODE_FLASH_UPDATE_FAILED);
}

DriverSession::StoreUse DriverSession::NvStoreUse() const {
  StoreUse use;
  const VAR_STORE_INFO *nv = gDriverState.StoreTable.NvStore;
  if (nv == nullptr) return use;
  use.recordsEnd = static_cast<uint64_t>(nv->FreePointer - nv->Image);
  use.guidCount = nv->GuidCount;
  // Each GUID takes 16 bytes, and one more entry is set aside for a variable that brings a new
  // GUID. With 1000 bytes after the free pointer and 3 GUIDs, 1000 - 16 * 4 = 936 remain. The sum
  // is signed so that a nearly full store gives a negative value, reported as 0.
  const INT64 free = static_cast<INT64>(StoreEnd(nv) - nv->FreePointer) - 16 * (static_cast<INT64>(nv->GuidCount) + 1);
  use.freeNow = free > 0 ? static_cast<uint64_t>(free) : 0;
  return use;
}

}  // namespace nvram_tool
