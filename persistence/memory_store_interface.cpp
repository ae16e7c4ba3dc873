/*
 * Serves the store operations from RAM alone: an erase fills with 0xFF, a write copies bytes, and
 * the other steps succeed without work. A rewrite clears the image in place, so ending it has
 * nothing to switch. CreateMemoryStore ties a scratch slot to the shared operation table, which
 * holds no per-store state.
 */
#include "persistence/memory_store_interface.h"

#include <string.h>

#include "persistence/area_header.h"
#include "persistence/scratch_pool.h"
#include "platform/status_code.h"
#include "store/store_traversal.h"

namespace {

bool MemoryBeginWrite(VAR_STORE_INTERFACE *, UINT8 *, UINT64) { return true; }
bool MemoryEndWrite(VAR_STORE_INTERFACE *, UINT8 *, UINT64) { return true; }

bool MemoryEraseRange(VAR_STORE_INTERFACE *, UINT8 *Address, UINT64 Size) {
  memset(Address, 0xFF, Size);
  return true;
}

bool MemoryWriteRange(VAR_STORE_INTERFACE *, UINT8 *Address, UINT64 Size, const VOID *Source) {
  // Source may overlap the target, as when records move within one image, so memcpy would not do.
  memmove(Address, Source, Size);
  return true;
}

EFI_STATUS MemoryBeginRewrite(VAR_STORE_INTERFACE *This, UINT8 *Image, UINT64 Size) {
  ReportRewriteProgress();
  // The header is judged within the image, so a small image is never read past its end; a
  // header whose fields lie beyond Size counts as no header.
  UINT32 H = GetAreaHeaderEndWithin(Image, Size);
  // The area header and the file header after it survive; with no header found, Keep is 0 and the
  // whole image is erased.
  UINT64 Keep = H != 0 ? H + FFS_FILE_HEADER_SIZE : 0;
  bool Ok = This->BeginWrite(This, Image, Size);
  Ok = Ok && This->EraseRange(This, Image + Keep, Size - Keep);
  // Runs even when BeginWrite or the erase failed.
  This->EndWrite(This, Image, Size);
  return Ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS MemoryEndRewrite(VAR_STORE_INTERFACE *, bool, UINT8 *) { return EFI_SUCCESS; }
EFI_STATUS MemoryConvertPointers(VAR_STORE_INTERFACE *, UINT8 *) { return EFI_SUCCESS; }
EFI_STATUS MemoryCheckArea(VAR_STORE_INTERFACE *, UINT8 *) { return EFI_SUCCESS; }
EFI_STATUS MemoryLoadArea(VAR_STORE_INTERFACE *, UINT8 *, UINT64, bool, UINT32 *) { return EFI_SUCCESS; }

}  // namespace

VAR_STORE_INTERFACE MEMORY_STORE_INTERFACE = {
    MemoryBeginWrite,   MemoryEndWrite,        MemoryEraseRange, MemoryWriteRange, MemoryBeginRewrite,
    MemoryEndRewrite,   MemoryConvertPointers, MemoryCheckArea,  MemoryLoadArea,
};

EFI_STATUS CreateMemoryStore(VAR_STORE_INFO *Store, UINT64 Size, UINT32 FirstRecordOffset, UINT8 StoreFlags) {
  UINT8 *Image = static_cast<UINT8 *>(TakeScratch(Size));
  // Store is still untouched when no slot is available.
  if (Image == nullptr) return EFI_OUT_OF_RESOURCES;
  memset(Store, 0, sizeof(*Store));
  Store->Image = Image;
  Store->ImageSize = Size;
  memset(Image, 0xFF, Size);
  Store->StoreFlags = StoreFlags;
  Store->FirstRecordOffset = FirstRecordOffset;
  Store->Interface = &MEMORY_STORE_INTERFACE;
  // Comes last, after the image, its size and the first record offset are set.
  InitStoreCursors(Store);
  return EFI_SUCCESS;
}
