// Whether a certificate carried in key data can be read: the check that an EFI_CERT_X509_GUID
// signature list passes before it is stored.
#pragma once

#include "platform/uefi_types.h"

// EFI_SUCCESS when the Size bytes at Certificate hold one DER X.509 certificate that the
// certificate reader accepts; EFI_INVALID_PARAMETER otherwise. The reader's working memory is
// emptied before and after the read; nothing outside it is written.
EFI_STATUS CheckX509Certificate(const UINT8 *Certificate, UINT64 Size);
