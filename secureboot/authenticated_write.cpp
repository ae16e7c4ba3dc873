#include "secureboot/authenticated_write.h"

#include <string.h>

#include "platform/platform_services.h"
#include "platform/well_known_guids.h"
#include "secureboot/auth_descriptor_format.h"
#include "secureboot/auth_request.h"
#include "secureboot/calendar_time.h"
#include "secureboot/key_verification.h"
#include "secureboot/secure_boot_guids.h"
#include "secureboot/secure_boot_modes.h"
#include "secureboot/secure_boot_setup.h"
#include "secureboot/signature_lists.h"
#include "store/le_bytes.h"

namespace {

// One request as the two kinds of processing see it.
struct AUTH_WRITE {
  const CHAR16 *Name;
  const EFI_GUID *Guid;
  UINT32 Kind;  // the request's attributes with the existing variable's authentication bits
  const VOID **Data;
  UINT64 *DataSize;
  const VOID *OldData;
  UINT64 OldDataSize;
  AUTH_VARIABLE_INFO *Info;
  SIGNATURE_SERVICE_PROTOCOL *Service;
};

bool Exists(const AUTH_WRITE *W) { return W->OldData != nullptr; }
bool IsAppend(const AUTH_WRITE *W) { return (W->Kind & EFI_VARIABLE_APPEND_WRITE) != 0; }
const UINT8 *Bytes(const AUTH_WRITE *W) { return static_cast<const UINT8 *>(*W->Data); }

void Strip(AUTH_WRITE *W, UINT64 DescriptorSize) {
  *W->Data = Bytes(W) + DescriptorSize;
  *W->DataSize -= DescriptorSize;
}

// The descriptor of a time-based request: its size, or 0 when it is not acceptable.
UINT64 TimeBasedDescriptorSize(const UINT8 *Data, UINT64 DataSize) {
  if (DataSize < AUTH2_MIN_SIZE) return 0;
  UINT64 Length = ReadU32(Data + AUTH2_OFFSET_LENGTH);
  if (Length > DataSize - AUTH2_TIMESTAMP_SIZE || Length < AUTH2_MIN_CERT_LENGTH) return 0;
  if (ReadU16(Data + AUTH2_OFFSET_CERTIFICATE_TYPE) != WIN_CERT_TYPE_EFI_GUID) return 0;
  if (memcmp(Data + AUTH2_OFFSET_CERT_TYPE_GUID, &EFI_CERT_TYPE_PKCS7_GUID, sizeof(EFI_GUID)) != 0) return 0;
  return AUTH2_TIMESTAMP_SIZE + Length;
}

EFI_TIME ReadTimeStamp(const UINT8 *T) {
  EFI_TIME Time;
  Time.Year = ReadU16(T + EFI_TIME_OFFSET_YEAR);
  Time.Month = T[EFI_TIME_OFFSET_MONTH];
  Time.Day = T[EFI_TIME_OFFSET_DAY];
  Time.Hour = T[EFI_TIME_OFFSET_HOUR];
  Time.Minute = T[EFI_TIME_OFFSET_MINUTE];
  Time.Second = T[EFI_TIME_OFFSET_SECOND];
  Time.Pad1 = T[EFI_TIME_OFFSET_PAD1];
  Time.Nanosecond = ReadU32(T + EFI_TIME_OFFSET_NANOSECOND);
  Time.TimeZone = static_cast<INT16>(ReadU16(T + EFI_TIME_OFFSET_TIMEZONE));
  Time.Daylight = T[EFI_TIME_OFFSET_DAYLIGHT];
  Time.Pad2 = T[EFI_TIME_OFFSET_PAD2];
  return Time;
}

bool AllZero(const UINT8 *P, UINT64 N) {
  for (UINT64 I = 0; I < N; ++I) {
    if (P[I] != 0) return false;
  }
  return true;
}

// The timestamp rules. A replacement must carry a time later than the stored one (an all-zero
// date only creates), an append never moves the stored time back. Sets Info.Count and reports
// whether the stored time moved forward.
EFI_STATUS CheckTimeStamp(AUTH_WRITE *W, bool *Moved) {
  const UINT8 *Stamp = Bytes(W) + AUTH2_OFFSET_TIMESTAMP;
  EFI_TIME Time = ReadTimeStamp(Stamp);
  UINT64 T = 0;
  if (EFI_ERROR(EfiTimeToSeconds(&Time, &T))) {
    if (!IsAppend(W) && !AllZero(Stamp, EFI_TIME_OFFSET_PAD1)) return EFI_SECURITY_VIOLATION;
    T = 0;
  }
  UINT64 Stored = W->Info->Count;
  if (!IsAppend(W)) {
    if (Time.Pad1 != 0 || Time.Nanosecond != 0 || Time.TimeZone != 0 || Time.Daylight != 0 || Time.Pad2 != 0) {
      return EFI_SECURITY_VIOLATION;
    }
    if (Exists(W) && T <= Stored) return EFI_SECURITY_VIOLATION;
  } else if (Exists(W) && Stored > T) {
    T = Stored;
  }
  *Moved = T > Stored;
  W->Info->Count = T;
  return EFI_SUCCESS;
}

// The signature of a time-based request, by the class of the variable.
EFI_STATUS VerifyTimeBased(AUTH_WRITE *W, AUTH_REQUEST_CLASS Class, const SIGNED_REQUEST *Request) {
  SIGNATURE_SERVICE_PROTOCOL *S = W->Service;
  if (EFI_ERROR(ComputeVariableDigest(S, Request))) return EFI_SECURITY_VIOLATION;
  EFI_STATUS Status = EFI_SECURITY_VIOLATION;
  switch (Class) {
    case AUTH_REQUEST_PK:
    case AUTH_REQUEST_KEK:
      Status = VerifyWithPlatformKey(S, Request);
      break;
    case AUTH_REQUEST_DATABASE:
      Status = VerifyWithKeyDatabase(S, Request, u"KEK", &EFI_GLOBAL_VARIABLE);
      if (EFI_ERROR(Status)) Status = VerifyWithPlatformKey(S, Request);
      break;
    case AUTH_REQUEST_OS_RECOVERY:
      Status = VerifyWithKeyDatabase(S, Request, u"dbr", &EFI_IMAGE_SECURITY_DATABASE_GUID);
      if (EFI_ERROR(Status)) Status = VerifyWithKeyDatabase(S, Request, u"KEK", &EFI_GLOBAL_VARIABLE);
      if (EFI_ERROR(Status)) Status = VerifyWithPlatformKey(S, Request);
      break;
    case AUTH_REQUEST_PRIVATE: {
      UINT8 *InOut = gAuthWriteState.VariableDigest;
      UINT64 InOutSize = AUTH_DIGEST_SIZE;
      Status = S->Pkcs7Request(S, SignedDataOf(Request), SignedDataSizeOf(Request), nullptr, 0, &InOut, &InOutSize,
                               PKCS7_REQUEST_SIGNER_DIGEST, 2);
      if (EFI_ERROR(Status) || InOut == nullptr) return EFI_SECURITY_VIOLATION;
      // The first signer binds every later write to itself.
      if (Exists(W) && memcmp(W->Info->Digest, InOut, AUTH_DIGEST_SIZE) != 0) return EFI_SECURITY_VIOLATION;
      memcpy(W->Info->Digest, InOut, AUTH_DIGEST_SIZE);
      break;
    }
  }
  return EFI_ERROR(Status) ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
}

// An append to key data: the payload goes into the driver's buffer and loses there every
// signature the variable already holds.
EFI_STATUS DropStoredSignatures(AUTH_WRITE *W, bool TimeMoved) {
  if (!Exists(W)) return EFI_SUCCESS;
  if (*W->DataSize > gAuthWriteState.AppendBufferSize || gAuthWriteState.AppendBuffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8 *Copy = gAuthWriteState.AppendBuffer;
  memcpy(Copy, *W->Data, *W->DataSize);
  UINT64 Size = *W->DataSize;
  EFI_STATUS Status = RemoveDuplicateSignatures(Copy, &Size, W->OldData, W->OldDataSize);
  if (Status == EFI_ALREADY_STARTED) {
    if (!TimeMoved) return EFI_ALREADY_STARTED;
    // Only the newer time is stored.
    *W->DataSize = 0;
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) return Status;
  *W->Data = Copy;
  *W->DataSize = Size;
  return EFI_SUCCESS;
}

EFI_STATUS ProcessTimeBased(AUTH_WRITE *W) {
  UINT64 DescriptorSize = TimeBasedDescriptorSize(Bytes(W), *W->DataSize);
  if (DescriptorSize == 0) return EFI_SECURITY_VIOLATION;
  bool Override = IsKeyOverrideActive();
  bool AuthorisedDeletion = Override && Exists(W) && *W->DataSize == DescriptorSize;
  bool TimeMoved = false;
  if (!AuthorisedDeletion) {
    EFI_STATUS Status = CheckTimeStamp(W, &TimeMoved);
    if (EFI_ERROR(Status)) return Status;
  }
  AUTH_REQUEST_CLASS Class = ClassifyAuthRequest(W->Name, W->Guid);
  bool Verify;
  if (IsKeyClass(Class)) {
    if ((W->Kind & EFI_VARIABLE_NON_VOLATILE) == 0) return EFI_INVALID_PARAMETER;
    Verify = IsPkEnrolled() && !Override;
  } else {
    Verify = !AuthorisedDeletion;
  }
  if (Verify) {
    SIGNED_REQUEST Request = {W->Name, W->Guid, W->Kind, Bytes(W), *W->DataSize, DescriptorSize};
    EFI_STATUS Status = VerifyTimeBased(W, Class, &Request);
    if (EFI_ERROR(Status)) return Status;
  }
  Strip(W, DescriptorSize);
  if (*W->DataSize == 0) return EFI_SUCCESS;
  if (Class == AUTH_REQUEST_OS_RECOVERY || Class == AUTH_REQUEST_PRIVATE) return EFI_SUCCESS;
  EFI_STATUS Status = ValidateSignatureLists(*W->Data, *W->DataSize);
  if (EFI_ERROR(Status)) return Status;
  return IsAppend(W) ? DropStoredSignatures(W, TimeMoved) : EFI_SUCCESS;
}

EFI_STATUS ProcessCountBased(AUTH_WRITE *W) {
  const UINT8 *D = Bytes(W);
  UINT64 Size = *W->DataSize;
  if (Size < AUTH2_MIN_SIZE || ReadU16(D + AUTH1_OFFSET_CERTIFICATE_TYPE) != WIN_CERT_TYPE_EFI_GUID ||
      memcmp(D + AUTH1_OFFSET_CERT_TYPE_GUID, &EFI_CERT_TYPE_RSA2048_SHA256_GUID, sizeof(EFI_GUID)) != 0 ||
      Size < AUTH1_SIZE) {
    return EFI_SECURITY_VIOLATION;
  }
  if (IsKeyClass(ClassifyAuthRequest(W->Name, W->Guid))) return EFI_INVALID_PARAMETER;
  UINT64 Count = ReadU64(D + AUTH1_OFFSET_MONOTONIC_COUNT);
  if (!IsAppend(W) && Exists(W) && W->Info->Count >= Count) return EFI_SECURITY_VIOLATION;
  if (!(IsAppend(W) && Exists(W) && W->Info->Count > Count)) W->Info->Count = Count;

  SIGNATURE_SERVICE_PROTOCOL *S = W->Service;
  const UINT8 *Buffers[2] = {D + AUTH1_SIZE, D + AUTH1_OFFSET_MONOTONIC_COUNT};
  const UINT64 Sizes[2] = {Size - AUTH1_SIZE, sizeof(UINT64)};
  if (EFI_ERROR(S->HashBuffers(S, &EFI_HASH_ALGORITHM_SHA256_GUID, 2, Buffers, Sizes, gAuthWriteState.VariableDigest))) {
    return EFI_SECURITY_VIOLATION;
  }
  UINT8 *PublicKey = const_cast<UINT8 *>(D + AUTH1_OFFSET_PUBLIC_KEY);
  SIGNATURE_ITEM Key = {EFI_CERT_RSA2048_GUID, AUTH1_RSA2048_SIZE, PublicKey};
  SIGNATURE_ITEM Digest = {EFI_HASH_ALGORITHM_SHA256_GUID, AUTH_DIGEST_SIZE, gAuthWriteState.VariableDigest};
  if (EFI_ERROR(S->VerifyRsaSignature(S, &Key, &Digest, const_cast<UINT8 *>(D + AUTH1_OFFSET_SIGNATURE),
                                      AUTH1_RSA2048_SIZE, 1))) {
    return EFI_SECURITY_VIOLATION;
  }
  const UINT8 *KeyBuffer[1] = {PublicKey};
  const UINT64 KeySize[1] = {AUTH1_RSA2048_SIZE};
  EFI_STATUS Status = S->HashBuffers(S, &EFI_HASH_ALGORITHM_SHA256_GUID, 1, KeyBuffer, KeySize, gAuthWriteState.KeyDigest);
  if (EFI_ERROR(Status)) return Status;
  // A count-based variable stays bound to the key that first signed it.
  if (Exists(W) && memcmp(W->Info->Digest, gAuthWriteState.KeyDigest, AUTH_DIGEST_SIZE) != 0) {
    return EFI_SECURITY_VIOLATION;
  }
  memcpy(W->Info->Digest, gAuthWriteState.KeyDigest, AUTH_DIGEST_SIZE);
  Strip(W, AUTH1_SIZE);
  return Status;
}

}  // namespace

EFI_STATUS ProcessAuthenticatedWrite(const CHAR16 *Name, const EFI_GUID *Guid, const UINT32 *Attributes,
                                     const VOID **Data, UINT64 *DataSize, const VOID *OldData, UINT64 OldDataSize,
                                     AUTH_VARIABLE_INFO *Info) {
  UINT32 Requested = *Attributes;
  UINT32 Existing = Info->Flags & AUTH_INFO_AUTHENTICATION_BITS;
  if (Requested & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) return EFI_UNSUPPORTED;
  if ((Requested & AUTH_INFO_AUTHENTICATION_BITS) == 0 && Existing == 0) return EFI_SUCCESS;
  if (Existing != 0 && Requested != 0 && (Requested & Existing) == 0) return EFI_SECURITY_VIOLATION;
  if (*DataSize == 0 || *Data == nullptr) return EFI_SECURITY_VIOLATION;
  SIGNATURE_SERVICE_PROTOCOL *Service = gSecureBootState.SignatureService;
  if (Service == nullptr) return EFI_UNSUPPORTED;
  AUTH_WRITE W = {Name, Guid, Requested | Existing, Data, DataSize, OldData, OldDataSize, Info, Service};
  if (W.Kind & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) return ProcessTimeBased(&W);
  return ProcessCountBased(&W);
}
