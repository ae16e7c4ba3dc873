/*
 * Puts a forwarding test in front of the local read and write services: each function looks at its
 * own flag before any argument, then passes arguments and status through unchanged.
 */
#include "services/nested_request.h"

#include "platform/driver_flags.h"
#include "services/get_variable.h"
#include "services/set_variable.h"

EFI_STATUS NestedGetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINT64 *DataSize,
                             VOID *Data) {
  if (gFlags.ReadsForwarded != 0) return EFI_ACCESS_DENIED;
  return GetVariableLocal(Name, Guid, Attributes, DataSize, Data);
}

EFI_STATUS NestedSetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINT64 DataSize,
                             const VOID *Data) {
  if (gFlags.WritesForwarded != 0) return EFI_ACCESS_DENIED;
  return DispatchSetVariable(Name, Guid, Attributes, DataSize, Data);
}
