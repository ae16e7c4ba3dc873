#include "secureboot/certificate_check.h"

// Until the certificate reader is part of the driver, a certificate is accepted when its outer
// element is a DER SEQUENCE with a definite length that lies within the bytes given; the reader
// takes this function's place and checks the whole structure.
EFI_STATUS CheckX509Certificate(const UINT8 *Certificate, UINT64 Size) {
  if (Certificate == nullptr || Size < 2 || Certificate[0] != 0x30) return EFI_INVALID_PARAMETER;
  UINT64 Length = Certificate[1];
  UINT64 HeaderSize = 2;
  if (Length & 0x80) {
    UINT64 LengthBytes = Length & 0x7F;
    if (LengthBytes == 0 || LengthBytes > 4 || Size < 2 + LengthBytes) return EFI_INVALID_PARAMETER;
    Length = 0;
    for (UINT64 I = 0; I < LengthBytes; ++I) Length = (Length << 8) | Certificate[2 + I];
    HeaderSize += LengthBytes;
  }
  return Length <= Size - HeaderSize ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}
