#include "secureboot/authenticated_write.h"

#include "secureboot/auth_descriptor_format.h"
#include "store/le_bytes.h"

// The descriptor checks and the signature verification join here. Until then a time-based
// request that carries a descriptor of a plausible size is stored without it, unchecked, and
// every other request goes on to the store unchanged.
EFI_STATUS ProcessAuthenticatedWrite(const CHAR16 *, const EFI_GUID *, const UINT32 *Attributes, const VOID **Data,
                                     UINT64 *DataSize, const VOID *, UINT64, AUTH_VARIABLE_INFO *Info) {
  // No count-based variable can be created or written with AUTHENTICATED_WRITE_ACCESS.
  if (Attributes != nullptr && (*Attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0) return EFI_UNSUPPORTED;
  UINT32 Kind = (Attributes != nullptr ? *Attributes : 0) | (Info != nullptr ? Info->Flags & 0x30u : 0);
  if ((Kind & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) == 0 || Data == nullptr || *Data == nullptr ||
      DataSize == nullptr || *DataSize < AUTH2_MIN_SIZE) {
    return EFI_SUCCESS;
  }
  const UINT8 *Bytes = static_cast<const UINT8 *>(*Data);
  UINT64 Length = ReadU32(Bytes + AUTH2_OFFSET_LENGTH);
  if (Length < AUTH2_MIN_CERT_LENGTH || Length > *DataSize - AUTH2_TIMESTAMP_SIZE) return EFI_SUCCESS;
  *Data = Bytes + AUTH2_TIMESTAMP_SIZE + Length;
  *DataSize -= AUTH2_TIMESTAMP_SIZE + Length;
  return EFI_SUCCESS;
}
