#include "secureboot/authenticated_write.h"

// The descriptor checks and the signature verification join here; until then every other
// request goes on to the store unchanged.
EFI_STATUS ProcessAuthenticatedWrite(const CHAR16 *, const EFI_GUID *, const UINT32 *Attributes, const VOID **,
                                     UINT64 *, const VOID *, UINT64, AUTH_VARIABLE_INFO *) {
  // No count-based variable can be created or written with AUTHENTICATED_WRITE_ACCESS.
  if (Attributes != nullptr && (*Attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}
