/*
 * Replaces a store's contents as a whole, with a copy in a scratch slot as the go-between.
 * CompactStore writes the variables to keep into such a copy, and CommitStore rewrites the real
 * store from it through the store's interface. SyncStoreWithFlash instead loads the medium's image
 * over a store that fails its area check, then adds variables from a snapshot taken beforehand.
 * RefreshAfterRewrite ends a successful rewrite, since records may have moved.
 */
#include "persistence/store_reclaim.h"

#include <string.h>

#include "persistence/area_header.h"
#include "persistence/defaults_store.h"
#include "persistence/keep_checks.h"
#include "persistence/memory_store_interface.h"
#include "persistence/scratch_pool.h"
#include "store/name_cache.h"
#include "store/store_traversal.h"

namespace {

EFI_STATUS MakeScratchCopy(const VAR_STORE_INFO *Store, VAR_STORE_INFO *Copy) {
  return CreateMemoryStore(Copy, Store->ImageSize, Store->FirstRecordOffset, Store->StoreFlags);
}

}  // namespace

void RefreshAfterRewrite(VAR_STORE_INFO *Store) {
  Store->EnumPosition = nullptr;
  gStoreTable.EnumStore = 0;
  if (Store == gStoreTable.NvStore) BindDefaultsStores();
  RebuildCache();
}

EFI_STATUS CompactStore(VAR_STORE_INFO *Store, COPY_FILTER Filter, const VOID *Context, VAR_STORE_INFO *Copy,
                        const COPY_CALLBACK *Callbacks) {
  EFI_STATUS Status = MakeScratchCopy(Store, Copy);
  if (EFI_ERROR(Status)) return Status;
  Status = CopyStoreVariables(Store, Copy, Filter, Context, Callbacks);
  // On success Copy keeps its slot, and releasing Copy->Image falls to the caller.
  if (EFI_ERROR(Status)) {
    ReleaseScratch(Copy->Image);
    Copy->Image = nullptr;
  }
  return Status;
}

EFI_STATUS CommitStore(VAR_STORE_INFO *Store, VAR_STORE_INFO *Copy, VAR_STORE_INTERFACE *Interface) {
  if (Interface == nullptr) return EFI_UNSUPPORTED;
  EFI_STATUS Status = Interface->BeginRewrite(Interface, Store->Image, Store->ImageSize);
  if (EFI_ERROR(Status)) return Status;
  // A rewrite may have rebuilt the area header, and with it where the records begin.
  if (Store->FirstRecordOffset != 0 && Store->ImageSize >= AREA_MIN_SIZE) {
    UINT32 HeaderEnd = GetAreaHeaderEnd(Store->Image);
    if (HeaderEnd != 0) Store->FirstRecordOffset = HeaderEnd + FFS_FILE_HEADER_SIZE;
  }
  InitStoreCursors(Store);
  Status = CopyStoreVariables(Copy, Store, nullptr, nullptr, nullptr);
  // Called even when the copy failed, so that each BeginRewrite that succeeded is matched; the
  // copy's error then outranks End.
  EFI_STATUS End = Interface->EndRewrite(Interface, EFI_ERROR(Status), Store->Image);
  if (EFI_ERROR(Status)) return Status;
  if (EFI_ERROR(End)) {
    Interface->EndRewrite(Interface, true, Store->Image);
    return End;
  }
  RefreshAfterRewrite(Store);
  return End;
}

EFI_STATUS SyncStoreWithFlash(VAR_STORE_INFO *Store) {
  if (Store == nullptr || Store->Interface == nullptr) return EFI_UNSUPPORTED;
  VAR_STORE_INTERFACE *If = Store->Interface;
  EFI_STATUS Check = If->CheckArea(If, Store->Image);
  if (!EFI_ERROR(Check)) return EFI_SUCCESS;
  bool Changed = Check == EFI_MEDIA_CHANGED;

  VAR_STORE_INFO Copy;
  EFI_STATUS Status = MakeScratchCopy(Store, &Copy);
  if (EFI_ERROR(Status)) return Status;
  memcpy(Copy.Image, Store->Image, Store->ImageSize);
  InitStoreCursors(&Copy);
  FindStoreEnd(&Copy);

  UINT32 FirstRecordOffset = Store->FirstRecordOffset;
  // The offset goes through a local, so a failed load leaves the store's own untouched for the
  // restore below.
  EFI_STATUS Loaded = If->LoadArea(If, Store->Image, Store->ImageSize, false, &FirstRecordOffset);
  // A load that failed part-way leaves an image nobody can trust; it is tried once more.
  if (EFI_ERROR(Loaded)) Loaded = If->LoadArea(If, Store->Image, Store->ImageSize, false, &FirstRecordOffset);
  if (EFI_ERROR(Loaded)) {
    // The store goes back to the image it had; CheckArea still refuses it, so nothing is written
    // on top of it and the next write tries the load again.
    memcpy(Store->Image, Copy.Image, Store->ImageSize);
    ReleaseScratch(Copy.Image);
    InitStoreCursors(Store);
    FindStoreEnd(Store);
    RefreshAfterRewrite(Store);
    return Loaded;
  }
  // With Merge the loaded image wins: only variables on the keep list, and the boot options, are
  // added to it. Otherwise every snapshot variable that it does not hold with a value is.
  bool Merge = Changed && Loaded != EFI_WARN_WRITE_FAILURE;
  Store->FirstRecordOffset = FirstRecordOffset;
  InitStoreCursors(Store);
  FindStoreEnd(Store);

  Status = CopyStoreVariables(&Copy, Store, Merge ? KeepListFilter : nullptr, Merge ? RESET_KEEP_CHECKS : nullptr,
                              Merge ? RECLAIM_CALLBACKS : nullptr);
  // If the additions fail, for example for lack of room, the store is rewritten from the whole
  // snapshot, so the snapshot's slot is released only afterwards.
  if (EFI_ERROR(Status)) Status = CommitStore(Store, &Copy, Store->Interface);
  ReleaseScratch(Copy.Image);
  if (EFI_ERROR(Status)) return Status;
  RefreshAfterRewrite(Store);
  // Both results are warnings that EFI_ERROR lets pass; EFI_SUCCESS means the image was not
  // reloaded.
  return Merge ? EFI_WARN_STALE_DATA : EFI_WARN_WRITE_FAILURE;
}
