// Reclaim: compacting a store into a scratch copy, committing the copy back (on flash through
// the backup area), and following a flash area that changed behind the driver's back.
#pragma once

#include "persistence/store_copy.h"
#include "persistence/store_interface.h"
#include "platform/uefi_types.h"
#include "store/store_info.h"

// Copies Store's live variables (those Filter keeps; all without one) into Copy, a new memory store
// on a scratch slot, then runs Callbacks. Store is only read. On success Copy's slot is the caller's
// (ReleaseScratch(Copy->Image)); on an error (EFI_OUT_OF_RESOURCES, or a copy error) it is released.
EFI_STATUS CompactStore(VAR_STORE_INFO *Store, COPY_FILTER Filter, const VOID *Context, VAR_STORE_INFO *Copy,
                        const COPY_CALLBACK *Callbacks);
// Rewrites Store from Copy through Interface (on flash through the backup area) and refreshes the
// store. EFI_UNSUPPORTED without an interface; otherwise the error of BeginRewrite, of the copy or
// of EndRewrite (the rewrite is then given up). Copy stays the caller's.
EFI_STATUS CommitStore(VAR_STORE_INFO *Store, VAR_STORE_INFO *Copy, VAR_STORE_INTERFACE *Interface);
// Makes Store agree with its area before a write. EFI_SUCCESS: it already did, nothing changed.
// EFI_WARN_STALE_DATA: the area changed behind the driver; Store was reloaded and the variables the
// reset keep-checks name were carried over from the old image. EFI_WARN_WRITE_FAILURE: the image
// and the area disagreed otherwise; Store was reloaded and every variable of the old image written
// back. After a warning the caller's record pointers are stale and it looks the variable up again.
// Errors: EFI_UNSUPPORTED without an interface, EFI_OUT_OF_RESOURCES without a scratch slot (Store
// unchanged), the load's error (the old image is restored), or the error of writing the variables back.
EFI_STATUS SyncStoreWithFlash(VAR_STORE_INFO *Store);
// Rebuilds the cursors, the enumeration position, the defaults bindings and the lookup cache
// after Store's image was rewritten or reloaded.
void RefreshAfterRewrite(VAR_STORE_INFO *Store);
