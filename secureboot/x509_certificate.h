// A reader of DER-encoded X.509 certificates, versions 1 to 3 (ITU-T X.509, RFC 5280). It
// checks structure only and knows nothing of signatures or trust. Everything it builds comes
// from the working pool (x509_pool.h), which the caller empties before and after a certificate.
#pragma once

#include "platform/uefi_types.h"
#include "secureboot/der_element.h"

#define X509_NAME_MAX_ENTRIES 20
#define X509_SERIAL_MAX 20

// Kept attribute types of a distinguished name.
#define X509_ATTRIBUTE_DOMAIN_COMPONENT 1
#define X509_ATTRIBUTE_COMMON_NAME 2
#define X509_ATTRIBUTE_COUNTRY 3
#define X509_ATTRIBUTE_LOCALITY 4
#define X509_ATTRIBUTE_STATE 5
#define X509_ATTRIBUTE_ORGANIZATION 6
#define X509_ATTRIBUTE_ORGANIZATIONAL_UNIT 7

// ExtensionFlags bits.
#define X509_EXTENSION_BASIC_CONSTRAINTS 0x1u
#define X509_EXTENSION_PATH_LENGTH 0x2u
#define X509_EXTENSION_KEY_USAGE 0x4u

struct X509_NAME_ATTRIBUTE {
  UINT32 Type;
  CHAR8 *Value;  // NUL-terminated, in the pool
};

struct X509_NAME {
  X509_NAME_ATTRIBUTE Entries[X509_NAME_MAX_ENTRIES];
  UINT64 Count;
  CHAR8 *Email;  // NUL-terminated, in the pool, or null
};

struct X509_CERTIFICATE {
  UINT32 Version;  // 0, 1 or 2 for versions 1 to 3
  UINT8 SerialNumber[X509_SERIAL_MAX];
  UINT64 SerialLength;  // leading zero bytes removed
  OBJECT_IDENTIFIER SignatureAlgorithm;
  X509_NAME Issuer;
  X509_NAME Subject;
  UINT32 NotBefore;  // seconds since 1970
  UINT32 NotAfter;
  OBJECT_IDENTIFIER PublicKeyAlgorithm;
  const UINT8 *PublicKey;  // the subject public key bits, without the unused-bits byte
  UINT64 PublicKeyLength;
  OBJECT_IDENTIFIER OuterSignatureAlgorithm;
  const UINT8 *SignatureValue;  // without the unused-bits byte
  UINT64 SignatureValueLength;
  UINT32 ExtensionFlags;
  UINT32 IsCa;  // the raw byte of the cA boolean
  UINT32 PathLength;
  UINT32 KeyUsage;  // bit 0 digitalSignature, bit 1 nonRepudiation, ...
  const UINT8 *Certificate;
  UINT64 CertificateLength;  // the outer element's whole size
  const UINT8 *ToBeSigned;   // the to-be-signed element, its header included
  UINT64 ToBeSignedLength;
};

// Reads the certificate at the start of Data (Length bytes; bytes after it are ignored). Returns
// the parsed record in the pool, or null when the certificate is not accepted or the pool runs
// out. Pointers in the record refer into Data; the record goes when the pool is emptied.
X509_CERTIFICATE *ParseX509Certificate(const UINT8 *Data, UINT64 Length);
