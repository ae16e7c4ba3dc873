#include "secureboot/authenticated_write.h"

// The descriptor checks and the signature verification join here; until then every request
// goes on to the store unchanged.
EFI_STATUS ProcessAuthenticatedWrite(const CHAR16 *, const EFI_GUID *, const UINT32 *, const VOID **, UINT64 *,
                                     const VOID *, UINT64, AUTH_VARIABLE_INFO *) {
  return EFI_SUCCESS;
}
