// Set-up of the stores at driver entry: the non-volatile store read from its NVRAM area (as the
// set-up HOB of the earlier boot phase describes it), the defaults stores, the volatile store,
// the scratch pool and the lookup cache, all in runtime memory.
#pragma once

#include "platform/uefi_types.h"

// C0EC00FD-C2F8-4E47-90EF-9C8155285BEC
extern const EFI_GUID NVRAM_HOB_GUID;
// 7739F24C-93D7-11D4-9A3A-0090273FC14D
extern const EFI_GUID EFI_HOB_LIST_GUID;

#define EFI_HOB_TYPE_GUID_EXTENSION 0x0004u
#define EFI_HOB_TYPE_END_OF_HOB_LIST 0xFFFFu

// Offsets of the set-up HOB's fields from the start of the HOB.
#define NVRAM_HOB_OFFSET_MAIN_AREA 24
#define NVRAM_HOB_OFFSET_BACKUP_AREA 32
#define NVRAM_HOB_OFFSET_AREA_SIZE 40
#define NVRAM_HOB_OFFSET_FLAGS 48
#define NVRAM_HOB_SIZE 52

#define NVRAM_DEFAULT_AREA_SIZE 0x20000u
#define NVRAM_VOLATILE_SIZE 0x10000u
#define NVRAM_MIN_SCRATCH_SLOT 0x10000u

// Whether the main area, the backup area (0: none) and the area size all lie on 4 KiB erase
// pages. An area that does not shares its first or last page with other bytes, which every
// erase of the area destroys until they are programmed back, so a reset in between loses them
// (another area's records, its header, unrelated data): such a layout is not power-safe.
bool AreaLayoutIsPageAligned(UINT64 MainArea, UINT64 BackupArea, UINT64 AreaSize);

// Sets up the table from scratch: scratch pool, non-volatile store, volatile store, defaults
// stores and the lookup cache. EFI_SUCCESS; EFI_OUT_OF_RESOURCES when runtime pages run out; the
// error of OpenNvStore. The memory is runtime pages the driver keeps for good.
EFI_STATUS SetUpStores();
// Opens the non-volatile store from the set-up HOB (a memory-only store without one) and builds
// the table around it. EFI_INVALID_PARAMETER for a HOB without a main area or size;
// EFI_OUT_OF_RESOURCES; EFI_NOT_FOUND without the flash access protocol; the error of LoadArea.
EFI_STATUS OpenNvStore(UINT8 *Hob);
// Size bytes of runtime-services data pages from boot services; null after boot services ended
// or when the allocation fails. The pages are never freed.
VOID *AllocateRuntimePages(UINT64 Size);
// Moves *Hob to the next GUID-extension HOB after it carrying Guid. EFI_NOT_FOUND at the list's
// end (or a malformed HOB); EFI_INVALID_PARAMETER.
EFI_STATUS FindGuidHob(const EFI_GUID *Guid, UINT8 **Hob);
// The HOB list from the system table's configuration table; null when there is none.
UINT8 *GetHobList();
