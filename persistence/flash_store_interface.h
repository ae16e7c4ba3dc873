// The flash-backed store: the store interface that keeps a memory image and its NVRAM area in
// flash byte-identical. Every change is programmed into flash first and then made in memory; a
// failed flash operation reads the flash content back into memory. It also loads an area
// (choosing between the main and the backup area), checks it against flash and rewrites it through
// the backup area (the area header rules). Below it sit the flash primitives over the outside
// flash access protocol: ProgramFlash and the page-preserving EraseFlashRange.
// A BeginRewrite that fails gives the rewrite up itself: the areas keep their roles and the image
// shows the area in use (in place, see FlashBeginRewrite), so the caller ends only a rewrite that
// began.
#pragma once

#include "persistence/store_interface.h"
#include "platform/flash_access_protocol.h"
#include "platform/uefi_types.h"

// Erase granule the flash access protocol may widen an erase to.
#define FLASH_PAGE_SIZE 4096u
// Bytes of each area that LoadArea probes for its header and state.
#define AREA_PROBE_SIZE 256u

struct FLASH_STORE_INTERFACE {
  // The nine operations first, so that &Interface (or the object's address) serves as the store's
  // VAR_STORE_INTERFACE.
  VAR_STORE_INTERFACE Interface;
  UINT64 BackupArea;  // flash address of the backup area; 0 when there is none
  UINT64 Delta;       // ActiveArea minus the address of the memory image (mod 2^64)
  UINT64 ActiveArea;  // flash address of the area in use
  FLASH_ACCESS_PROTOCOL *Flash;
  // Size of the area and of its image, set by LoadArea and BeginRewrite; 0 before. It bounds the
  // header probes of CheckArea and lets a failed EraseRange read back the whole 4 KiB pages that
  // the protocol may have erased, without reading past the image.
  UINT64 AreaSize;
  // While a rewrite through the backup area fills the new area (between BeginRewrite and
  // EndRewrite), WriteRange changes only the image and remembers the ranges it changed;
  // EndRewrite programs them in runs of FLASH_PROGRAM_PAGE_SIZE before it marks the area. Nothing
  // relies on the new area before that mark (the old one stays in use until then), so the records
  // need not reach flash one by one. Two ranges: the records grow up from the header, the GUID
  // table down from the end.
  bool Deferring;
  UINT8 *PendingStart[2];
  UINT8 *PendingEnd[2];
};

// Bytes one program command of the flash part takes at most (a page program); deferred ranges
// are programmed in runs that do not cross such a page.
#define FLASH_PROGRAM_PAGE_SIZE 256u

// The driver-wide object, in the driver state. Set-up resets it, fills ActiveArea, BackupArea and
// Flash and calls LoadArea, which sets Delta (and AreaSize).
extern FLASH_STORE_INTERFACE &gFlashStoreInterface;

// Returns gFlashStoreInterface to its initial constant value: the nine flash operations and zeros.
void ResetFlashStoreInterface();

// The store interface view of the driver-wide object.
inline VAR_STORE_INTERFACE *FlashStoreInterface() { return &gFlashStoreInterface.Interface; }

// Programs Size bytes of Source at the flash Address through the protocol's Write. Size 0 is
// success. A failure reports the update-failure status code while boot services are available.
// The caller has enabled writes.
bool ProgramFlash(FLASH_ACCESS_PROTOCOL *Flash, UINT64 Address, UINT64 Size, const VOID *Source);

// Erases [Address, Address + Size) and keeps the bytes of the first and the last 4 KiB page that
// lie outside the range: they are saved in a scratch slot and programmed back after the erase. A
// failure reports the update-failure status code (also after boot services have ended). The
// caller has enabled writes.
bool EraseFlashRange(FLASH_ACCESS_PROTOCOL *Flash, UINT64 Address, UINT64 Size);
