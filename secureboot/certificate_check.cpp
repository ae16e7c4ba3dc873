#include "secureboot/certificate_check.h"

#include "secureboot/x509_certificate.h"
#include "secureboot/x509_pool.h"

EFI_STATUS CheckX509Certificate(const UINT8 *Certificate, UINT64 Size) {
  if (Certificate == nullptr || Size == 0) return EFI_INVALID_PARAMETER;
  X509PoolEmpty();
  bool Readable = ParseX509Certificate(Certificate, Size) != nullptr;
  X509PoolEmpty();
  return Readable ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}
