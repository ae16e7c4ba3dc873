/*
 * Assembles a replacement store in scratch memory and commits it over the live one. The bytes
 * before the first record are copied first, then the defaults variables from the chosen source,
 * then whatever ResetFilter keeps of the live store. The commit comes last and is skipped after
 * any earlier error.
 */
#include "persistence/defaults_rebuild.h"

#include <string.h>

#include "persistence/defaults_store.h"
#include "persistence/memory_store_interface.h"
#include "persistence/scratch_pool.h"
#include "persistence/store_copy.h"
#include "persistence/store_reclaim.h"
#include "platform/firmware_volume_protocol.h"
#include "platform/platform_services.h"
#include "platform/status_code.h"
#include "store/store_traversal.h"

const EFI_GUID DEFAULTS_FILE_GUID = {0x9221315B, 0x30BB, 0x46B5, {0x81, 0x3E, 0x1B, 0x1B, 0xF4, 0x71, 0x2B, 0xD3}};

namespace {

bool ResetFilterAdapter(const VOID *Context, const CHAR16 *Name, const EFI_GUID *Guid) {
  return ResetFilter(static_cast<const RESET_FILTER_CONTEXT *>(Context), Name, Guid);
}

// Reads the defaults section from the first firmware volume that has it.
EFI_STATUS ReadDefaultsFile(VOID **Buffer, UINTN *Size) {
  if (gBS == nullptr || gBS->LocateHandleBuffer == nullptr || gBS->HandleProtocol == nullptr) return EFI_NOT_FOUND;
  EFI_GUID FvGuid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID_INIT;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &FvGuid, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) return Status;
  // Stands when there are no handles; otherwise the caller gets the status of the last volume
  // tried.
  Status = EFI_NOT_FOUND;
  for (UINTN I = 0; I < Count; ++I) {
    VOID *Interface = nullptr;
    Status = gBS->HandleProtocol(Handles[I], &FvGuid, &Interface);
    if (EFI_ERROR(Status)) continue;
    auto *Fv = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(Interface);
    UINT32 Authentication = 0;
    *Buffer = nullptr;
    *Size = 0;
    // A null *Buffer makes ReadSection allocate the buffer itself, hence the reset before each
    // attempt. The caller frees it with FreePool.
    Status = Fv->ReadSection(Fv, &DEFAULTS_FILE_GUID, EFI_SECTION_RAW, 0, Buffer, Size, &Authentication);
    if (!EFI_ERROR(Status)) break;
  }
  if (Handles != nullptr) gBS->FreePool(Handles);
  return Status;
}

}  // namespace

EFI_STATUS RebuildWithDefaults(VAR_STORE_INFO *Store, bool FromFirmware, UINT32 Flags) {
  ReportStatusCode(EFI_PROGRESS_CODE, STATUS_CODE_DEFAULTS_REBUILD);
  VAR_STORE_INFO Copy;
  EFI_STATUS Status = CreateMemoryStore(&Copy, Store->ImageSize, Store->FirstRecordOffset, Store->StoreFlags);
  if (EFI_ERROR(Status)) return Status;
  memcpy(Copy.Image, Store->Image, Store->FirstRecordOffset);

  VOID *Section = nullptr;
  VAR_STORE_INFO FirmwareStore = {};
  VAR_STORE_INFO *Source = Store;
  if (FromFirmware) {
    UINTN SectionSize = 0;
    Status = ReadDefaultsFile(&Section, &SectionSize);
    if (EFI_ERROR(Status)) {
      ReleaseScratch(Copy.Image);
      return Status;
    }
    // The section is read as a bare store image: FirstRecordOffset stays 0 from the initialiser.
    FirmwareStore.Image = static_cast<UINT8 *>(Section);
    FirmwareStore.ImageSize = SectionSize;
    FirmwareStore.StoreFlags = STORE_NON_VOLATILE | STORE_DEFAULTS | STORE_HIDE_REPEATS;
    InitStoreCursors(&FirmwareStore);
    Source = &FirmwareStore;
  }

  const CHAR16 *const Names[] = {u"StdDefaults", u"MfgDefaults"};
  for (const CHAR16 *Name : Names) {
    Status = CopyVariable(Name, &DEFAULTS_VARIABLE_GUID, Source, &Copy);
    // Either defaults variable may be missing from the source; other errors end the rebuild.
    if (Status == EFI_NOT_FOUND) Status = EFI_SUCCESS;
    if (EFI_ERROR(Status)) break;
  }
  if (!EFI_ERROR(Status)) {
    VAR_STORE_INFO Defaults;
    // Only StdDefaults decides what has a default, even if MfgDefaults was copied too. When it is
    // missing the pointer is null, and ResetFilter with its keep-without-default flag then keeps
    // every variable but the two defaults variables.
    RESET_FILTER_CONTEXT Context = {OpenDefaultsStore(u"StdDefaults", Source, &Defaults), Flags};
    Status = CopyStoreVariables(Store, &Copy, ResetFilterAdapter, &Context,
                                (Flags & TABLE_FLAG_REBUILD_FROM_DEFAULTS) ? RECLAIM_CALLBACKS : nullptr);
  }
  // Source and Defaults may point into the section, so it is freed only once both copy steps are
  // done.
  if (Section != nullptr) gBS->FreePool(Section);

  UINT64 CopyUsed = static_cast<UINT64>(Copy.FreePointer - Copy.Image);
  UINT64 StoreUsed = static_cast<UINT64>(Store->FreePointer - Store->Image);
  // A copy without records is never committed. Without the firmware file, equal used lengths count
  // as no change, and the rebuild returns success without writing.
  if (!EFI_ERROR(Status) && Copy.FreePointer > Copy.FirstRecord && (FromFirmware || CopyUsed != StoreUsed)) {
    Status = CommitStore(Store, &Copy, Store->Interface);
  }
  ReleaseScratch(Copy.Image);
  return Status;
}
