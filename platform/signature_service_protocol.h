// The signature service: RSA-2048 verification, PKCS#7 requests and SHA-256 over buffers, provided
// by another firmware component. The driver locates it at start-up or when it is installed, and
// converts the first five operations of its table and then the pointer to it at the virtual
// address change.
#pragma once

#include "platform/uefi_types.h"

// 5F87BA17-957D-433D-9E15-C0E7C8798899
#define SIGNATURE_SERVICE_PROTOCOL_GUID_INIT \
  {0x5F87BA17, 0x957D, 0x433D, {0x9E, 0x15, 0xC0, 0xE7, 0xC8, 0x79, 0x88, 0x99}}

struct SIGNATURE_SERVICE_PROTOCOL;

// A typed byte string handed to the service: Type at offset 0, Size at 16, Data at 24.
struct SIGNATURE_ITEM {
  EFI_GUID Type;
  UINT32 Size;
  UINT8 *Data;
};
static_assert(sizeof(EFI_GUID) == 16 && __builtin_offsetof(SIGNATURE_ITEM, Size) == 16 &&
              __builtin_offsetof(SIGNATURE_ITEM, Data) == 24);

// Codes of Pkcs7Request in use.
#define PKCS7_REQUEST_VERIFY 1             // the signed data verify with Certificate
#define PKCS7_REQUEST_IS_SIGNED_DATA 6     // answer byte 1 when SignedData can be verified at all
#define PKCS7_REQUEST_SIGNER_CERTIFICATE 8  // designate the signer's certificate equal to Certificate
#define PKCS7_REQUEST_SIGNER_DIGEST 9      // designate a 32-byte digest identifying the signer
#define PKCS7_REQUEST_SIGNER_RSA_KEY 11    // designate the signer's 256-byte RSA public key

// Success: Signature is a valid RSA signature of Digest under Key.
typedef EFI_STATUS(EFIAPI *SIGNATURE_VERIFY_RSA)(const SIGNATURE_SERVICE_PROTOCOL *This, SIGNATURE_ITEM *Key,
                                                 SIGNATURE_ITEM *Digest, UINT8 *Signature, UINT64 SignatureSize,
                                                 UINT32 Flags);
typedef EFI_STATUS(EFIAPI *SIGNATURE_PKCS7_REQUEST)(const SIGNATURE_SERVICE_PROTOCOL *This, UINT8 *SignedData,
                                                    UINT64 SignedDataSize, UINT8 *Certificate,
                                                    UINT64 CertificateSize, UINT8 **InOutData, UINT64 *InOutSize,
                                                    UINT8 Request, UINT32 Flags);
// The digest covers the Count buffers in array order as one stream.
typedef EFI_STATUS(EFIAPI *SIGNATURE_HASH_BUFFERS)(const SIGNATURE_SERVICE_PROTOCOL *This, const EFI_GUID *Algorithm,
                                                   UINT64 Count, const UINT8 **Buffers, const UINT64 *Sizes,
                                                   UINT8 *Digest);
// Further operations of the table that the driver does not call; they are converted all the same.
typedef EFI_STATUS(EFIAPI *SIGNATURE_OTHER_OPERATION)();

struct SIGNATURE_SERVICE_PROTOCOL {
  SIGNATURE_VERIFY_RSA VerifyRsaSignature;
  SIGNATURE_PKCS7_REQUEST Pkcs7Request;
  SIGNATURE_HASH_BUFFERS HashBuffers;
  SIGNATURE_OTHER_OPERATION Operation3;
  SIGNATURE_OTHER_OPERATION Operation4;
};
