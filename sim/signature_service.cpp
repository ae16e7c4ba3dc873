/*
 * Answers RSA, PKCS#7 and SHA-256 requests with OpenSSL through a table of function pointers that
 * Install copies into platform memory and publishes. The functions get no instance, so they reach
 * the call counters and the answer buffer through current_, the most recently constructed service.
 * For a PKCS#7 verification or extraction, the message is parsed, its single signer found and the
 * signature checked against the caller's digest before a certificate chain is followed or an
 * answer produced. Extracted answers are pointers into answer_, so they hold only until a later
 * request refills it or the service is destroyed.
 */
#include "sim/signature_service.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>

#include "secureboot/secure_boot_guids.h"
#include "sim/sim_platform.h"

namespace {

constexpr size_t kDigestSize = 32;
constexpr size_t kRsa2048Size = 256;
constexpr UINT32 kFlagsAnswerByte = 1;
constexpr UINT32 kFlagsContentDigest = 2;
// Tested by VerifyRsaSignature. It shares its value with kFlagsAnswerByte, which belongs to
// Pkcs7Request.
constexpr UINT32 kFlagsPkcs1 = 1;

// These deleters let the OpenSSL objects be released on every early return below.
struct Pkcs7Free {
  void operator()(PKCS7 *p) const { PKCS7_free(p); }
};
struct X509Free {
  void operator()(X509 *x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

// Appends a DER length: one byte below 128, otherwise a byte with the top bit set and the count of
// length bytes, then the length with its highest byte first. For 300 (0x012C) the loop collects
// 2C, 01 and the output is 82 01 2C.
void AppendLength(std::vector<uint8_t> &out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  uint8_t bytes[8];
  int count = 0;
  for (size_t v = n; v != 0; v >>= 8) bytes[count++] = static_cast<uint8_t>(v);
  out.push_back(static_cast<uint8_t>(0x80 | count));
  while (count > 0) out.push_back(bytes[--count]);
}

// The size of the DER element at Data (header and content), or 0 when it does not fit.
size_t ElementSize(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  size_t header = 2, length = data[1];
  if (length & 0x80) {
    size_t count = length & 0x7F;
    // A count of 0 is the indefinite form, which DER does not allow. The limit of 4 keeps the
    // length within 32 bits.
    if (count == 0 || count > 4 || size < 2 + count) return 0;
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | data[2 + i];
    header += count;
  }
  // Subtracting the header from size, which is at least as large here, avoids the overflow that
  // header + length could cause in the comparison. The bytes 30 82 01 2C give header 4 and length
  // 300, so the result is 304 if that many bytes are present.
  return length <= size - header ? header + length : 0;
}

// The SignedData in either form: a ContentInfo of type signedData, or a bare SignedData, which
// is wrapped into one for OpenSSL. The input must be exactly one element.
Pkcs7Ptr ParseSignedData(const uint8_t *data, size_t size) {
  if (data == nullptr || size < 4 || data[0] != 0x30 || ElementSize(data, size) != size) return nullptr;
  // Skips the tag and the length field: 2 bytes in the short form, or 4 when the length byte is
  // 0x82. ElementSize has already checked that these bytes exist.
  size_t innerOffset = (data[1] & 0x80) ? 2 + (data[1] & 0x7F) : 2;
  if (innerOffset >= size) return nullptr;
  std::vector<uint8_t> wrapped;
  const uint8_t *der = data;
  size_t derSize = size;
  // The first inner tag tells the forms apart: 0x02 is an INTEGER, 0x06 the object identifier that
  // opens a ContentInfo.
  if (data[innerOffset] == 0x02) {  // SignedData starts with its version
    static const uint8_t kSignedDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
    std::vector<uint8_t> content(std::begin(kSignedDataOid), std::end(kSignedDataOid));
    // The SignedData sits inside an explicit [0] element after the identifier. The inner content
    // is built first because the outer length depends on its size.
    content.push_back(0xA0);
    AppendLength(content, size);
    content.insert(content.end(), data, data + size);
    wrapped.push_back(0x30);
    AppendLength(wrapped, content.size());
    wrapped.insert(wrapped.end(), content.begin(), content.end());
    der = wrapped.data();
    derSize = wrapped.size();
  } else if (data[innerOffset] != 0x06) {
    return nullptr;
  }
  const unsigned char *p = der;
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(derSize)));
  // The parser moves p past what it consumed, so p must end exactly at the end of the input.
  if (!p7 || p != der + derSize || !PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr) return nullptr;
  return p7;
}

// The one signer of a SignedData the service can verify, or null.
struct Signer {
  PKCS7_SIGNER_INFO *info = nullptr;
  X509 *certificate = nullptr;  // owned by the PKCS7
};

Signer FindSigner(PKCS7 *p7) {
  STACK_OF(PKCS7_SIGNER_INFO) *infos = PKCS7_get_signer_info(p7);
  // Several signers are refused rather than one being chosen, so the later checks have no
  // ambiguity about whose signature counts.
  if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) != 1) return {};
  PKCS7_SIGNER_INFO *si = sk_PKCS7_SIGNER_INFO_value(infos, 0);
  if (si == nullptr || si->digest_alg == nullptr || OBJ_obj2nid(si->digest_alg->algorithm) != NID_sha256 ||
      si->issuer_and_serial == nullptr || si->enc_digest == nullptr) {
    return {};
  }
  // The signer's certificate must be carried in the message. The pointer found belongs to p7,
  // which therefore has to outlive the returned Signer.
  X509 *cert = X509_find_by_issuer_and_serial(p7->d.sign->cert, si->issuer_and_serial->issuer,
                                              si->issuer_and_serial->serial);
  if (cert == nullptr) return {};
  return {si, cert};
}

// A signature over a 32-byte SHA-256 hash: RSA PKCS#1 v1.5 or ECDSA.
bool VerifyHashSignature(EVP_PKEY *key, const uint8_t *hash, const uint8_t *sig, size_t sigSize) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return false;
  int type = EVP_PKEY_get_base_id(key);
  if (type == EVP_PKEY_RSA) {
    // Padding is set for RSA alone, as ECDSA has none.
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return false;
  } else if (type != EVP_PKEY_EC) {
    return false;
  }
  // The input is already a hash, so OpenSSL is told which digest made it and does not hash again.
  // EVP_PKEY_verify can return negative values on errors, hence the comparison with 1.
  return EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_verify(ctx.get(), sig, sigSize, hash, kDigestSize) == 1;
}

// A signer may name either the bare key algorithm or the combined signature algorithm, so both are
// accepted for each key kind. A key that is neither RSA nor EC is turned away later by
// VerifyHashSignature.
bool EncryptionAlgorithmFits(const PKCS7_SIGNER_INFO *si, EVP_PKEY *key) {
  int nid = OBJ_obj2nid(si->digest_enc_alg->algorithm);
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) return nid == NID_rsaEncryption || nid == NID_sha256WithRSAEncryption;
  return nid == NID_ecdsa_with_SHA256 || nid == NID_X9_62_id_ecPublicKey;
}

// Whether the signer's signature is valid over content whose SHA-256 is Digest.
bool SignatureValid(const Signer &signer, const uint8_t *digest) {
  EVP_PKEY *key = X509_get0_pubkey(signer.certificate);
  if (key == nullptr || signer.info->digest_enc_alg == nullptr || !EncryptionAlgorithmFits(signer.info, key)) {
    return false;
  }
  uint8_t hash[kDigestSize];
  // With signed attributes the signature covers the attributes, not the content. The content is
  // tied in through the message digest attribute, which must equal the caller's digest; without
  // that comparison a valid signature would say nothing about this content. An absent stack counts
  // as -1 and takes the other branch.
  if (sk_X509_ATTRIBUTE_num(signer.info->auth_attr) > 0) {
    ASN1_OCTET_STRING *md = PKCS7_digest_from_attributes(signer.info->auth_attr);
    if (md == nullptr || md->length != static_cast<int>(kDigestSize) || std::memcmp(md->data, digest, kDigestSize) != 0) {
      return false;
    }
    unsigned char *attributes = nullptr;
    // The message stores the attributes under an implicit [0] tag, but the signature covers them
    // encoded as a SET, so they are encoded again before hashing.
    int length = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE *>(signer.info->auth_attr), &attributes,
                               ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    if (length <= 0) return false;
    SHA256(attributes, static_cast<size_t>(length), hash);
    OPENSSL_free(attributes);
  } else {
    // Without attributes the signature is directly over the content digest.
    std::memcpy(hash, digest, kDigestSize);
  }
  return VerifyHashSignature(key, hash, signer.info->enc_digest->data, static_cast<size_t>(signer.info->enc_digest->length));
}

std::vector<uint8_t> Der(X509 *cert) {
  unsigned char *buffer = nullptr;
  // Given a null buffer, OpenSSL allocates one that has to be freed here. A failed encoding gives
  // an empty vector.
  int n = i2d_X509(cert, &buffer);
  std::vector<uint8_t> out;
  if (n > 0) out.assign(buffer, buffer + n);
  OPENSSL_free(buffer);
  return out;
}

bool IssuedBy(X509 *cert, X509 *issuer) {
  // Matching names alone prove nothing about who signed, so the signature on cert is checked with
  // the issuer's key as well.
  if (X509_check_issued(issuer, cert) != X509_V_OK) return false;
  EVP_PKEY *key = X509_get0_pubkey(issuer);
  return key != nullptr && X509_verify(cert, key) == 1;
}

// Whether the signer's certificate is the trusted one or leads up to it through the
// certificates the SignedData carries.
bool ChainsTo(X509 *signer, STACK_OF(X509) *carried, X509 *trusted, const std::vector<uint8_t> &trustedDer) {
  X509 *current = signer;
  // The limit stops a walk through certificates that issue one another in a circle. With 2 carried
  // certificates it is 3, giving at most 4 rounds.
  int limit = sk_X509_num(carried) + 1;
  for (int depth = 0; depth <= limit; ++depth) {
    // The byte comparison covers a trusted certificate that is the current one itself; IssuedBy
    // covers a trusted issuer that the message does not carry.
    if (Der(current) == trustedDer || IssuedBy(current, trusted)) return true;
    X509 *next = nullptr;
    for (int i = 0; i < sk_X509_num(carried) && next == nullptr; ++i) {
      X509 *candidate = sk_X509_value(carried, i);
      // A self-signed certificate would otherwise be chosen as its own issuer and the walk would
      // not advance. The first match is taken, and other candidates are not tried later.
      if (candidate != current && IssuedBy(current, candidate)) next = candidate;
    }
    if (next == nullptr) return false;
    current = next;
  }
  return false;
}

X509Ptr ParseCertificate(const uint8_t *data, size_t size) {
  if (data == nullptr || size == 0) return nullptr;
  const unsigned char *p = data;
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(size)));
  // Bytes after the certificate make the input invalid.
  if (!cert || p != data + size) return nullptr;
  return cert;
}

}  // namespace

SignatureService::SignatureService() {
  current_ = this;
  host_.VerifyRsaSignature = VerifyRsaSignature;
  host_.Pkcs7Request = Pkcs7Request;
  host_.HashBuffers = HashBuffers;
  host_.Operation3 = Unused;
  host_.Operation4 = Unused;
}

SignatureService::~SignatureService() {
  // Destroying an older service must not disconnect a newer one that has taken over current_.
  if (current_ == this) current_ = nullptr;
}

EFI_HANDLE SignatureService::Install(SimPlatform &platform) {
  VOID *block = nullptr;
  // The published table is a copy, so later changes to host_ do not reach it. A failed allocation
  // gives a null handle.
  if (EFI_ERROR(platform.Memory().AllocatePool(EfiRuntimeServicesData, sizeof(host_), &block))) return nullptr;
  std::memcpy(block, &host_, sizeof(host_));
  table_ = static_cast<SIGNATURE_SERVICE_PROTOCOL *>(block);
  return platform.InstallProtocol(kProtocolGuid, table_);
}

// Fills the two remaining operation slots, so that a call through them gets a status instead of
// jumping through an unset pointer.
EFI_STATUS EFIAPI SignatureService::Unused() { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI SignatureService::VerifyRsaSignature(const SIGNATURE_SERVICE_PROTOCOL *, SIGNATURE_ITEM *Key,
                                                       SIGNATURE_ITEM *Digest, UINT8 *Signature,
                                                       UINT64 SignatureSize, UINT32 Flags) {
  // Counted before the arguments are checked, so refused calls are included.
  if (current_ != nullptr) ++current_->rsaCalls_;
  if (Key == nullptr || Digest == nullptr || Signature == nullptr || Key->Data == nullptr || Digest->Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Flags != kFlagsPkcs1) return EFI_UNSUPPORTED;
  if (!SameGuid(Key->Type, EFI_CERT_RSA2048_GUID) || Key->Size != kRsa2048Size ||
      !SameGuid(Digest->Type, EFI_HASH_ALGORITHM_SHA256_GUID) || Digest->Size != kDigestSize ||
      SignatureSize != kRsa2048Size) {
    return EFI_INVALID_PARAMETER;
  }
  // The key item holds just the 256-byte modulus, highest byte first; the exponent is fixed at
  // 65537.
  BIGNUM *n = BN_bin2bn(Key->Data, static_cast<int>(kRsa2048Size), nullptr);
  BIGNUM *e = BN_new();
  BN_set_word(e, 65537);
  OSSL_PARAM_BLD *build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY *raw = nullptr;
  PkeyCtxPtr from(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  bool built = from && params != nullptr && EVP_PKEY_fromdata_init(from.get()) == 1 &&
               EVP_PKEY_fromdata(from.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) == 1;
  // Takes ownership of the new key, or of null if building it failed.
  PkeyPtr key(raw);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(n);
  BN_free(e);
  // Tested after the frees, so the failure path releases the temporary objects too. The key does
  // not depend on them.
  if (!built) return EFI_SECURITY_VIOLATION;
  return VerifyHashSignature(key.get(), Digest->Data, Signature, kRsa2048Size) ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

EFI_STATUS EFIAPI SignatureService::Pkcs7Request(const SIGNATURE_SERVICE_PROTOCOL *, UINT8 *SignedData,
                                                 UINT64 SignedDataSize, UINT8 *Certificate, UINT64 CertificateSize,
                                                 UINT8 **InOutData, UINT64 *InOutSize, UINT8 Request, UINT32 Flags) {
  SignatureService *self = current_;
  // Unlike the RSA and hash calls, which merely skip counting without a service, this one needs
  // the instance to hold its answers.
  if (self == nullptr) return EFI_NOT_READY;
  // Larger request numbers are not counted, which keeps the index within 0 to 15.
  if (Request < 16) ++self->pkcs7Calls_[Request];
  // *InOutData must point to caller memory on entry: it receives the answer byte of the first
  // request and supplies the content digest for the others.
  if (SignedData == nullptr || SignedDataSize == 0 || InOutData == nullptr || *InOutData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Request == PKCS7_REQUEST_IS_SIGNED_DATA) {
    if (Flags != kFlagsAnswerByte) return EFI_UNSUPPORTED;
    Pkcs7Ptr p7 = ParseSignedData(SignedData, SignedDataSize);
    // Unparsable data is an error, whereas a parsed message without a usable signer succeeds with
    // answer 0.
    if (!p7) return EFI_SECURITY_VIOLATION;
    **InOutData = FindSigner(p7.get()).info != nullptr ? 1 : 0;
    return EFI_SUCCESS;
  }
  if (Request != PKCS7_REQUEST_VERIFY && Request != PKCS7_REQUEST_SIGNER_CERTIFICATE &&
      Request != PKCS7_REQUEST_SIGNER_DIGEST && Request != PKCS7_REQUEST_SIGNER_RSA_KEY) {
    return EFI_UNSUPPORTED;
  }
  if (Flags != kFlagsContentDigest) return EFI_UNSUPPORTED;
  if (InOutSize == nullptr || *InOutSize != kDigestSize) return EFI_INVALID_PARAMETER;
  bool needsCertificate = Request == PKCS7_REQUEST_VERIFY || Request == PKCS7_REQUEST_SIGNER_CERTIFICATE;
  // The certificate must be present exactly when the request uses it, so a superfluous one is
  // refused as well. A null pointer or a zero size counts as absent.
  if (needsCertificate != (Certificate != nullptr && CertificateSize != 0)) return EFI_INVALID_PARAMETER;

  Pkcs7Ptr p7 = ParseSignedData(SignedData, SignedDataSize);
  if (!p7) return EFI_SECURITY_VIOLATION;
  Signer signer = FindSigner(p7.get());
  // The digest is read through *InOutData here, before the branches below redirect that pointer to
  // the answer.
  if (signer.info == nullptr || !SignatureValid(signer, *InOutData)) return EFI_SECURITY_VIOLATION;

  if (needsCertificate) {
    X509Ptr trusted = ParseCertificate(Certificate, CertificateSize);
    std::vector<uint8_t> trustedDer(Certificate, Certificate + CertificateSize);
    if (!trusted || !ChainsTo(signer.certificate, p7->d.sign->cert, trusted.get(), trustedDer)) {
      return EFI_SECURITY_VIOLATION;
    }
    if (Request == PKCS7_REQUEST_SIGNER_CERTIFICATE) {
      // The bytes handed back are those of the Certificate argument, copied so that they do not
      // depend on the caller's buffer.
      self->answer_ = trustedDer;
      *InOutData = self->answer_.data();
      *InOutSize = self->answer_.size();
    }
    return EFI_SUCCESS;
  }
  if (Request == PKCS7_REQUEST_SIGNER_DIGEST) {
    // The digest is taken over the encoded public key structure, algorithm included, not over the
    // certificate. *InOutSize was required to be 32 on entry and already fits the answer.
    unsigned char *spki = nullptr;
    int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(signer.certificate), &spki);
    if (n <= 0) return EFI_SECURITY_VIOLATION;
    self->answer_.assign(kDigestSize, 0);
    SHA256(spki, static_cast<size_t>(n), self->answer_.data());
    OPENSSL_free(spki);
    *InOutData = self->answer_.data();
    return EFI_SUCCESS;
  }
  EVP_PKEY *key = X509_get0_pubkey(signer.certificate);
  BIGNUM *modulus = nullptr;
  // EVP_PKEY_get_bn_param allocates the modulus, which is why it is freed below.
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key) != 2048 ||
      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &modulus) != 1) {
    return EFI_SECURITY_VIOLATION;
  }
  self->answer_.assign(kRsa2048Size, 0);
  // Writes exactly 256 bytes, highest first, the layout VerifyRsaSignature expects in Key->Data.
  int written = BN_bn2binpad(modulus, self->answer_.data(), static_cast<int>(kRsa2048Size));
  BN_free(modulus);
  if (written != static_cast<int>(kRsa2048Size)) return EFI_SECURITY_VIOLATION;
  *InOutData = self->answer_.data();
  *InOutSize = kRsa2048Size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SignatureService::HashBuffers(const SIGNATURE_SERVICE_PROTOCOL *, const EFI_GUID *Algorithm,
                                                UINT64 Count, const UINT8 **Buffers, const UINT64 *Sizes,
                                                UINT8 *Digest) {
  if (current_ != nullptr) ++current_->hashCalls_;
  // A Count of 0 needs no arrays and gives the hash of the empty message.
  if (Algorithm == nullptr || Digest == nullptr || (Count != 0 && (Buffers == nullptr || Sizes == nullptr))) {
    return EFI_INVALID_PARAMETER;
  }
  if (!SameGuid(*Algorithm, EFI_HASH_ALGORITHM_SHA256_GUID)) return EFI_UNSUPPORTED;
  // All buffers are checked before hashing starts, so a bad one leaves Digest unwritten. A null
  // buffer is accepted when its size is 0.
  for (UINT64 i = 0; i < Count; ++i) {
    if (Sizes[i] != 0 && Buffers[i] == nullptr) return EFI_INVALID_PARAMETER;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  // The buffers are hashed as one continuous message: "ab" followed by "c" gives the digest of
  // "abc".
  for (UINT64 i = 0; ok && i < Count; ++i) {
    if (Sizes[i] != 0) ok = EVP_DigestUpdate(ctx.get(), Buffers[i], Sizes[i]) == 1;
  }
  return ok && EVP_DigestFinal_ex(ctx.get(), Digest, nullptr) == 1 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}
