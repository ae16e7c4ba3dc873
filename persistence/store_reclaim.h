// Reclaim: compacting a store into a scratch copy, committing the copy back (on flash through
// the backup area), and following a flash area that changed behind the driver's back.
#pragma once

#include "persistence/store_copy.h"
#include "persistence/store_interface.h"
#include "platform/uefi_types.h"
#include "store/store_info.h"

EFI_STATUS CompactStore(VAR_STORE_INFO *Store, COPY_FILTER Filter, const VOID *Context, VAR_STORE_INFO *Copy,
                        const COPY_CALLBACK *Callbacks);
EFI_STATUS CommitStore(VAR_STORE_INFO *Store, VAR_STORE_INFO *Copy, VAR_STORE_INTERFACE *Interface);
EFI_STATUS SyncStoreWithFlash(VAR_STORE_INFO *Store);
// Rebuilds the cursors, the enumeration position, the defaults bindings and the lookup cache
// after Store's image was rewritten or reloaded.
void RefreshAfterRewrite(VAR_STORE_INFO *Store);
