// The signature checks of a time-based authenticated write: the digest of what the caller
// signed, and its verification against the platform key or a key database, through the
// signature service. The buffers they fill are the driver's and are overwritten by each request.
#pragma once

#include "platform/signature_service_protocol.h"
#include "platform/uefi_types.h"

#define AUTH_DIGEST_SIZE 32u
// The largest payload an append to key data can carry (the store writer's limit).
#define AUTH_APPEND_BUFFER_SIZE 0x10000u

// What the authenticated-write processing keeps: the variable digest D, the public-key digest
// of a count-based write, and the runtime buffer into which an append to key data is copied
// before the signatures already stored are taken out of it (the caller's buffer is never edited).
struct AUTH_WRITE_STATE {
  UINT8 VariableDigest[AUTH_DIGEST_SIZE];
  UINT8 KeyDigest[AUTH_DIGEST_SIZE];
  UINT8 *AppendBuffer;
  UINT64 AppendBufferSize;
};
// The authenticated writes' part of the driver state.
extern AUTH_WRITE_STATE &gAuthWriteState;

// Allocates the append buffer from runtime pages; without boot services EFI_UNSUPPORTED, else
// the page allocator's status. Without it an append to key data is refused with
// EFI_OUT_OF_RESOURCES.
EFI_STATUS CreateAuthWriteBuffer();
// Converts the append buffer's pointer at the virtual address change.
void ConvertAuthWriteBuffer(void (*Convert)(VOID **Pointer));

// What a time-based request signed, as ComputeVariableDigest needs it: the descriptor at Data
// (DescriptorSize bytes, its CertData at offset 40) and the payload after it.
struct SIGNED_REQUEST {
  const CHAR16 *Name;
  const EFI_GUID *Guid;
  UINT32 Kind;  // the attributes the digest covers
  const UINT8 *Data;
  UINT64 DataSize;
  UINT64 DescriptorSize;
};

// The signed data of Request (the descriptor's CertData) and its size.
inline UINT8 *SignedDataOf(const SIGNED_REQUEST *Request) { return const_cast<UINT8 *>(Request->Data) + 40; }
inline UINT64 SignedDataSizeOf(const SIGNED_REQUEST *Request) { return Request->DescriptorSize - 40; }

// Asks the service whether it can verify the signed data (code 6) and computes D, the SHA-256
// of the name without its NUL, the vendor GUID, Kind (u32), the timestamp and the payload, into
// gAuthWriteState.VariableDigest. The service's failure is returned; EFI_UNSUPPORTED when it
// answers that it cannot verify the data.
EFI_STATUS ComputeVariableDigest(SIGNATURE_SERVICE_PROTOCOL *Service, const SIGNED_REQUEST *Request);

// Verifies the signed data against the first signature of PK's first list: an X.509
// certificate (code 8) or an RSA-2048 key (code 11), and compares what the service designates
// with it. EFI_SECURITY_VIOLATION when PK is missing, empty, malformed or of another type, or
// the designated bytes differ; the service's failure otherwise.
EFI_STATUS VerifyWithPlatformKey(SIGNATURE_SERVICE_PROTOCOL *Service, const SIGNED_REQUEST *Request);

// Verifies the signed data against each X.509 certificate of the key database Name under Guid
// (code 1) until one succeeds. EFI_SECURITY_VIOLATION when the database is missing or empty, a
// list cannot be walked, or no certificate verifies.
EFI_STATUS VerifyWithKeyDatabase(SIGNATURE_SERVICE_PROTOCOL *Service, const SIGNED_REQUEST *Request,
                                 const CHAR16 *Name, const EFI_GUID *Guid);
