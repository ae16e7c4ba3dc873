/*
 * Builds the variable stores at driver entry. SetUpStores finds the set-up HOB, clears the shared
 * gStoreTable, allocates the scratch block and has OpenNvStore load the non-volatile image and
 * build the table around it. It then appends the volatile store, sizes the lookup cache from the
 * stores and enlarges the scratch block if a store outgrew it. The order matters: clearing the
 * table later would wipe the flags OpenNvStore records, and the cache and the final scratch size
 * are worked out from the filled table. Memory comes from AllocateRuntimePages, so set-up must run
 * before boot services end.
 */
#include "persistence/store_setup.h"

#include <string.h>

#include "persistence/defaults_rebuild.h"
#include "persistence/defaults_store.h"
#include "persistence/flash_store_interface.h"
#include "persistence/memory_store_interface.h"
#include "platform/driver_flags.h"
#include "platform/platform_services.h"
#include "platform/status_code.h"
#include "store/le_bytes.h"
#include "store/name_cache.h"
#include "store/record_format.h"
#include "store/store_traversal.h"

const EFI_GUID NVRAM_HOB_GUID = {0xC0EC00FD, 0xC2F8, 0x4E47, {0x90, 0xEF, 0x9C, 0x81, 0x55, 0x28, 0x5B, 0xEC}};
const EFI_GUID EFI_HOB_LIST_GUID = {0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

namespace {

// The generic HOB header is a 16-bit type, a 16-bit length that includes the header, and four
// reserved bytes; a GUID extension has its GUID right behind it.
constexpr UINT32 kHobHeaderSize = 8;

UINT16 HobType(const UINT8 *Hob) { return ReadU16(Hob); }
UINT16 HobLength(const UINT8 *Hob) { return ReadU16(Hob + 2); }

}  // namespace

// The size is rounded up to whole 4 KiB pages, so 0x10001 bytes take 17 pages. The contents are
// not initialised here; a caller that needs the erased state fills the pages with 0xFF itself.
VOID *AllocateRuntimePages(UINT64 Size) {
  if (gFlags.BootServicesEnded || gBS == nullptr || gBS->AllocatePages == nullptr) return nullptr;
  EFI_PHYSICAL_ADDRESS Address = 0;
  if (EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, EFI_SIZE_TO_PAGES(Size), &Address))) {
    return nullptr;
  }
  return reinterpret_cast<VOID *>(static_cast<UINTN>(Address));
}

UINT8 *GetHobList() {
  if (gST == nullptr || gST->ConfigurationTable == nullptr) return nullptr;
  for (UINTN I = 0; I < gST->NumberOfTableEntries; ++I) {
    if (GuidEqual(&gST->ConfigurationTable[I].VendorGuid, &EFI_HOB_LIST_GUID)) {
      return static_cast<UINT8 *>(gST->ConfigurationTable[I].VendorTable);
    }
  }
  return nullptr;
}

// Steps over the HOB at *Hob before testing anything, so passing a found HOB back in continues the
// search behind it, and the very first HOB of a list is never a match. *Hob changes only on
// success. The length is checked before the GUID is compared, which keeps the comparison inside
// the HOB.
EFI_STATUS FindGuidHob(const EFI_GUID *Guid, UINT8 **Hob) {
  if (Hob == nullptr || *Hob == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 *Current = *Hob;
  for (;;) {
    if (HobType(Current) == EFI_HOB_TYPE_END_OF_HOB_LIST) return EFI_NOT_FOUND;
    // A HOB shorter than its header would never advance; such a list ends here.
    if (HobLength(Current) < kHobHeaderSize) return EFI_NOT_FOUND;
    Current += HobLength(Current);
    if (HobType(Current) == EFI_HOB_TYPE_END_OF_HOB_LIST) return EFI_NOT_FOUND;
    if (HobType(Current) == EFI_HOB_TYPE_GUID_EXTENSION && HobLength(Current) >= kHobHeaderSize + GUID_SLOT_SIZE &&
        GuidBytesEqual(Current + kHobHeaderSize, Guid)) {
      *Hob = Current;
      return EFI_SUCCESS;
    }
  }
}

// A backup address of 0 passes, since 0 leaves no remainder. A size of 0x20000 passes as well,
// while 0x1800 fails with 0x800 left over.
bool AreaLayoutIsPageAligned(UINT64 MainArea, UINT64 BackupArea, UINT64 AreaSize) {
  return MainArea % FLASH_PAGE_SIZE == 0 && BackupArea % FLASH_PAGE_SIZE == 0 && AreaSize % FLASH_PAGE_SIZE == 0;
}

EFI_STATUS OpenNvStore(UINT8 *Hob) {
  UINT64 Main = 0;
  UINT64 Backup = 0;
  UINT64 Size = NVRAM_DEFAULT_AREA_SIZE;
  if (Hob != nullptr) {
    gStoreTable.Flags = ReadU32(Hob + NVRAM_HOB_OFFSET_FLAGS);
    Main = ReadU64(Hob + NVRAM_HOB_OFFSET_MAIN_AREA);
    Backup = ReadU64(Hob + NVRAM_HOB_OFFSET_BACKUP_AREA);
    Size = ReadU32(Hob + NVRAM_HOB_OFFSET_AREA_SIZE);
    if (Main == 0 || Size == 0) return EFI_INVALID_PARAMETER;
    // A layout off the erase pages is used all the same (refusing it would leave the platform
    // without variables), and reported at every boot so that the platform gets it mended.
    if (!AreaLayoutIsPageAligned(Main, Backup, Size)) {
      ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_MAJOR, STATUS_CODE_AREAS_OFF_ERASE_PAGES);
    }
  } else {
    // Without a HOB, Main stays 0 and this flag makes ReadOnly true below, so the store starts
    // blank and is bound to the memory interface.
    gStoreTable.Flags = TABLE_FLAG_NO_FLASH_WRITES;
  }
  UINT8 *Image = static_cast<UINT8 *>(AllocateRuntimePages(Size));
  if (Image == nullptr) return EFI_OUT_OF_RESOURCES;
  bool ReadOnly = (gStoreTable.Flags & TABLE_FLAG_NO_FLASH_WRITES) != 0;
  UINT32 FirstRecordOffset = 0;
  if (Main != 0) {
    EFI_GUID FlashGuid = FLASH_ACCESS_PROTOCOL_GUID_INIT;
    VOID *Flash = nullptr;
    if (gBS->LocateProtocol == nullptr || EFI_ERROR(gBS->LocateProtocol(&FlashGuid, nullptr, &Flash)) ||
        Flash == nullptr) {
      return EFI_NOT_FOUND;
    }
    ResetFlashStoreInterface();
    gFlashStoreInterface.BackupArea = Backup;
    gFlashStoreInterface.ActiveArea = Main;
    gFlashStoreInterface.Flash = static_cast<FLASH_ACCESS_PROTOCOL *>(Flash);
    VAR_STORE_INTERFACE *If = FlashStoreInterface();
    EFI_STATUS Status = If->LoadArea(If, Image, Size, ReadOnly, &FirstRecordOffset);
    if (EFI_ERROR(Status)) return Status;
  } else {
    // All ones is what erased flash reads as, so the image looks like an empty area;
    // FirstRecordOffset stays 0.
    memset(Image, 0xFF, Size);
  }
  VAR_STORE_INFO Descriptor = {};
  Descriptor.Image = Image;
  Descriptor.ImageSize = Size;
  Descriptor.FirstRecordOffset = FirstRecordOffset;
  Descriptor.StoreFlags = STORE_NON_VOLATILE;
  // An area loaded from flash also gets the memory interface when the HOB's flags forbid flash
  // writes.
  Descriptor.Interface = ReadOnly ? &MEMORY_STORE_INTERFACE : FlashStoreInterface();
  InitStoreCursors(&Descriptor);

  VAR_STORE_INFO Probe;
  // Only whether a StdDefaults store opens matters here. If none does, a rebuild is forced,
  // whatever the HOB's flags say.
  bool FromFirmware = OpenDefaultsStore(u"StdDefaults", &Descriptor, &Probe) == nullptr;
  if (FromFirmware) gStoreTable.Flags |= TABLE_FLAG_REBUILD_FROM_DEFAULTS;
  if (gStoreTable.Flags & TABLE_FLAG_REBUILD_FROM_DEFAULTS) {
    // The rebuild works on a store whose end is known.
    FindStoreEnd(&Descriptor);
    RebuildWithDefaults(&Descriptor, FromFirmware, FromFirmware ? 1 : 0);
    gStoreTable.Flags &= ~TABLE_FLAG_REBUILD_FROM_DEFAULTS;
    // The request is cleared in the HOB too, so that a later reader does not see it again. The
    // HOB's flags are read afresh, which leaves its other bits as they are.
    if (Hob != nullptr) WriteU32(Hob + NVRAM_HOB_OFFSET_FLAGS, ReadU32(Hob + NVRAM_HOB_OFFSET_FLAGS) & ~TABLE_FLAG_REBUILD_FROM_DEFAULTS);
  }
  BuildStoreTable(&Descriptor);
  return EFI_SUCCESS;
}

EFI_STATUS SetUpStores() {
  UINT8 *Hob = GetHobList();
  if (Hob != nullptr && EFI_ERROR(FindGuidHob(&NVRAM_HOB_GUID, &Hob))) Hob = nullptr;
  // A set-up HOB too short for its fields is not read (nor its flags written back): the bytes
  // behind it belong to the next HOB (found by fuzz_hob).
  if (Hob != nullptr && HobLength(Hob) < NVRAM_HOB_SIZE) Hob = nullptr;
  UINT64 N = NVRAM_DEFAULT_AREA_SIZE;
  if (Hob != nullptr) {
    N = ReadU32(Hob + NVRAM_HOB_OFFSET_AREA_SIZE);
    // N is the size of one of three scratch slots. An area of 0x8000 bytes is raised to 0x10000,
    // giving a block of 0x30000.
    if (N < NVRAM_MIN_SCRATCH_SLOT) N = NVRAM_MIN_SCRATCH_SLOT;
  }
  memset(&gStoreTable, 0, sizeof(gStoreTable));
  gStoreTable.ScratchBlockSize = static_cast<UINT32>(3 * N);
  gStoreTable.ScratchBlock = static_cast<UINT8 *>(AllocateRuntimePages(3 * N));
  if (gStoreTable.ScratchBlock == nullptr) return EFI_OUT_OF_RESOURCES;

  EFI_STATUS Status = OpenNvStore(Hob);
  if (EFI_ERROR(Status)) return Status;

  // The new entry sits just past the counted ones and is counted only once its image and cursors
  // are ready.
  VAR_STORE_INFO *Volatile = &gStoreTable.Stores[gStoreTable.Count];
  memset(Volatile, 0, sizeof(*Volatile));
  Volatile->Image = static_cast<UINT8 *>(AllocateRuntimePages(NVRAM_VOLATILE_SIZE));
  if (Volatile->Image == nullptr) return EFI_OUT_OF_RESOURCES;
  Volatile->ImageSize = NVRAM_VOLATILE_SIZE;
  memset(Volatile->Image, 0xFF, NVRAM_VOLATILE_SIZE);
  Volatile->Interface = &MEMORY_STORE_INTERFACE;
  InitStoreCursors(Volatile);
  gStoreTable.Count += 1;
  gStoreTable.VolatileStore = Volatile;

  // The cache holds an entry for every variable the stores can hold, so that it stays a cache
  // however full they are. (Defaults stores lie inside the non-volatile image.)
  UINT64 StoreBytes = 0;
  for (UINT32 I = 0; I < gStoreTable.Count; ++I) {
    if (!IsDefaultsStore(&gStoreTable.Stores[I])) StoreBytes += gStoreTable.Stores[I].ImageSize;
  }
  UINT64 PoolSize = NameCachePoolSize(StoreBytes);
  UINT8 *Pool = static_cast<UINT8 *>(AllocateRuntimePages(PoolSize));
  // Failing to get the pool is no error: set-up goes on without enabling the cache.
  if (Pool != nullptr) EnableNameCache(Pool, PoolSize);

  UINT64 M = N;
  for (UINT32 I = 0; I < gStoreTable.Count; ++I) {
    const VAR_STORE_INFO *S = &gStoreTable.Stores[I];
    if (!IsDefaultsStore(S) && S->ImageSize > M) M = S->ImageSize;
  }
  // A slot must hold the largest store that is not a defaults store, and the table now shows what
  // that is.
  if (M > N) {
    // The old block is freed before the size is updated, because the page count is derived from
    // that size.
    gBS->FreePages(reinterpret_cast<UINTN>(gStoreTable.ScratchBlock), EFI_SIZE_TO_PAGES(gStoreTable.ScratchBlockSize));
    gStoreTable.ScratchBlockSize = static_cast<UINT32>(3 * M);
    gStoreTable.ScratchBlock = static_cast<UINT8 *>(AllocateRuntimePages(3 * M));
    if (gStoreTable.ScratchBlock == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}
