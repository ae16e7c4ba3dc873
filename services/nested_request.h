// Requests that the driver makes of its own variable services while it serves a request.
//
// Some steps of a request are themselves requests through the published services: the PK
// deletion on the way into Audit mode (DeleteAuthenticatedVariable) and the marker of a GPNV
// collection. Made through the published entries, they would meet the service guard, which the
// outer request holds and which refuses every nested entry. They take this road instead: the
// road of the published entry without the guard. That is exact, not an approximation, because
// requests reach the pre-write hooks only while writes are served here (a forwarded SetVariable
// never runs them) and reads are forwarded only after writes are, so the published entry would
// have chosen the local services as well; the guard's work (one request at a time, interrupts
// and SMIs held off) is already done by the outer request. The same holds at start-up, where the
// driver entry writes its variables before the services are published and takes no guard.
//
// A nested request runs the whole local path: the checks, the lock list, the pre-write hooks and
// the store writer. It must not be made from inside the store writer (WriteVariable), whose view
// of the store it would change under it; the hooks and the steps they start are the callers.
#pragma once

#include "platform/uefi_types.h"

// GetVariable as the published entry serves it locally. EFI_ACCESS_DENIED, and nothing is read,
// when reads are forwarded to SMM: no request that may nest runs then.
EFI_STATUS NestedGetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINT64 *DataSize,
                             VOID *Data);
// SetVariable as the published entry serves it locally (DispatchSetVariable). EFI_ACCESS_DENIED,
// and nothing is written, when writes are forwarded to SMM.
EFI_STATUS NestedSetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINT64 DataSize,
                             const VOID *Data);
