// The signature service stand-in, over OpenSSL 3: the operations the driver calls, with these
// meanings (the driver relies on the results as its authenticated-write processing states):
//
// VerifyRsaSignature: Key is {EFI_CERT_RSA2048_GUID, 256, modulus big-endian} with the public
//   exponent 65537, Digest is {EFI_HASH_ALGORITHM_SHA256_GUID, 32, digest}, Signature 256 bytes,
//   Flags 1 (PKCS#1 v1.5). EFI_SUCCESS when the signature is valid; EFI_SECURITY_VIOLATION when
//   it is not; EFI_INVALID_PARAMETER for items of another type or size; EFI_UNSUPPORTED for
//   other Flags.
//
// Pkcs7Request: SignedData is a PKCS#7 SignedData, bare (efitools' sign-efi-sig-list) or inside
//   a ContentInfo (sbsigntool's sbvarsign), detached, with exactly one SignerInfo whose digest
//   algorithm is SHA-256 and whose certificate the SignedData carries. For codes 1, 8, 9 and 11
//   InOutData points to D, the 32-byte SHA-256 of the signed content (InOutSize 32), and Flags is
//   2 (the content is given as its digest). The signature must then be valid under the signer's
//   certificate: without signed attributes it covers D; with them the messageDigest attribute
//   must equal D and the signature covers the DER of the attributes (as a SET OF). RSA (PKCS#1
//   v1.5) and ECDSA keys are verified.
//     1  Certificate is a trusted X.509 certificate: success when the signature is valid and the
//        signer's certificate equals it, or chains up to it through certificates the SignedData
//        carries (each issued by the next: names and key identifiers as X.509 matches them, and
//        the signature of each checked). Validity times are not looked at.
//     6  Flags 1, no certificate; InOutData points to the caller's answer byte: success with the
//        byte set to 1 when the SignedData is of the form above, so that the other codes can
//        verify it; set to 0 when it parses as PKCS#7 but is not (other digest algorithm, no or
//        several signers, the signer's certificate missing). EFI_SECURITY_VIOLATION when it is
//        not PKCS#7 SignedData at all.
//     8  as 1 with Certificate = the platform key's certificate; on success InOutData/InOutSize
//        designate the service's copy of the certificate the chain was accepted at, which equals
//        Certificate byte for byte.
//     9  no certificate: success when the signature is valid under the signer's own certificate;
//        InOutData then designates 32 bytes identifying the signer: the SHA-256 of the DER of the
//        signer certificate's SubjectPublicKeyInfo. Two certificates of the same key are
//        therefore the same signer; a certificate of another key is another signer.
//     11 no certificate: success when the signer's key is RSA-2048 and the signature is valid
//        under it; InOutData/InOutSize then designate the 256-byte modulus, big-endian.
//   Designated bytes belong to the service and stay valid until its next call. Other codes and
//   flags: EFI_UNSUPPORTED. Bad arguments: EFI_INVALID_PARAMETER. A signature, trust or form
//   failure: EFI_SECURITY_VIOLATION.
//
// HashBuffers: SHA-256 over the buffers in order as one stream; EFI_UNSUPPORTED for any other
//   algorithm.
//
// The operation table lives in runtime memory of the simulated platform once installed, so that
// it moves at the virtual address change like a real service's; the functions are host code and
// stay where they are.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/signature_service_protocol.h"

class SimPlatform;

class SignatureService {
 public:
  static constexpr EFI_GUID kProtocolGuid = SIGNATURE_SERVICE_PROTOCOL_GUID_INIT;

  // At most one exists at a time; the operations reach it through Current().
  SignatureService();
  ~SignatureService();
  SignatureService(const SignatureService &) = delete;
  SignatureService &operator=(const SignatureService &) = delete;

  static SignatureService *Current() { return current_; }

  // The operation table: the host copy until Install, then the copy in runtime memory.
  SIGNATURE_SERVICE_PROTOCOL *Protocol() { return table_; }
  // Copies the table into runtime memory of Platform and installs it on a new handle.
  EFI_HANDLE Install(SimPlatform &platform);

  // Calls per Pkcs7Request code (0 to 15), and of the other two operations.
  uint64_t Pkcs7Calls(UINT8 request) const { return request < 16 ? pkcs7Calls_[request] : 0; }
  uint64_t RsaCalls() const { return rsaCalls_; }
  uint64_t HashCalls() const { return hashCalls_; }

 private:
  static EFI_STATUS EFIAPI VerifyRsaSignature(const SIGNATURE_SERVICE_PROTOCOL *This, SIGNATURE_ITEM *Key,
                                              SIGNATURE_ITEM *Digest, UINT8 *Signature, UINT64 SignatureSize,
                                              UINT32 Flags);
  static EFI_STATUS EFIAPI Pkcs7Request(const SIGNATURE_SERVICE_PROTOCOL *This, UINT8 *SignedData,
                                        UINT64 SignedDataSize, UINT8 *Certificate, UINT64 CertificateSize,
                                        UINT8 **InOutData, UINT64 *InOutSize, UINT8 Request, UINT32 Flags);
  static EFI_STATUS EFIAPI HashBuffers(const SIGNATURE_SERVICE_PROTOCOL *This, const EFI_GUID *Algorithm,
                                       UINT64 Count, const UINT8 **Buffers, const UINT64 *Sizes, UINT8 *Digest);
  static EFI_STATUS EFIAPI Unused();

  static inline SignatureService *current_ = nullptr;

  SIGNATURE_SERVICE_PROTOCOL host_{};
  SIGNATURE_SERVICE_PROTOCOL *table_ = &host_;
  std::vector<uint8_t> answer_;
  std::array<uint64_t, 16> pkcs7Calls_{};
  uint64_t rsaCalls_ = 0;
  uint64_t hashCalls_ = 0;
};
