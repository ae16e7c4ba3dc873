#include "secureboot/key_verification.h"

#include <string.h>

#include "platform/platform_services.h"
#include "platform/well_known_guids.h"
#include "secureboot/auth_descriptor_format.h"
#include "secureboot/secure_boot_guids.h"
#include "secureboot/secure_boot_modes.h"
#include "secureboot/signature_list_format.h"
#include "store/le_bytes.h"

namespace {

constexpr UINT8 kAnswerByteFlags = 1;
constexpr UINT8 kDigestFlags = 2;

// One entry of a stored signature list, after its owner GUID.
struct SIGNATURE_ENTRY {
  const UINT8 *Data;
  UINT64 Size;
};

// The header of the list at List, with Left bytes from it. False when the list does not fit or
// cannot be walked: a list size below its headers and one entry, or an entry no larger than its
// owner GUID.
struct LIST_VIEW {
  const UINT8 *Type;
  UINT64 ListSize;
  UINT64 HeaderSize;
  UINT64 EntrySize;
  UINT64 Entries;
};

enum LIST_READ { LIST_OK, LIST_ENDS, LIST_MALFORMED };

LIST_READ ReadList(const UINT8 *List, UINT64 Left, LIST_VIEW *View) {
  if (Left < SIGNATURE_LIST_HEADER_SIZE) return LIST_ENDS;
  View->Type = List + SIGNATURE_LIST_OFFSET_TYPE;
  View->ListSize = ReadU32(List + SIGNATURE_LIST_OFFSET_LIST_SIZE);
  View->HeaderSize = ReadU32(List + SIGNATURE_LIST_OFFSET_HEADER_SIZE);
  View->EntrySize = ReadU32(List + SIGNATURE_LIST_OFFSET_ENTRY_SIZE);
  if (View->ListSize > Left) return LIST_ENDS;
  if (View->EntrySize <= SIGNATURE_OWNER_SIZE ||
      View->ListSize < SIGNATURE_LIST_HEADER_SIZE + View->HeaderSize + View->EntrySize) {
    return LIST_MALFORMED;
  }
  View->Entries = (View->ListSize - SIGNATURE_LIST_HEADER_SIZE - View->HeaderSize) / View->EntrySize;
  return LIST_OK;
}

SIGNATURE_ENTRY EntryOf(const UINT8 *List, const LIST_VIEW *View, UINT64 Index) {
  const UINT8 *Entry = List + SIGNATURE_LIST_HEADER_SIZE + View->HeaderSize + Index * View->EntrySize;
  return {Entry + SIGNATURE_OWNER_SIZE, View->EntrySize - SIGNATURE_OWNER_SIZE};
}

bool TypeIs(const UINT8 *Type, const EFI_GUID *Guid) { return memcmp(Type, Guid, sizeof(EFI_GUID)) == 0; }

UINT64 NameChars(const CHAR16 *Name) {
  UINT64 N = 0;
  while (Name[N] != 0) ++N;
  return N;
}

}  // namespace

EFI_STATUS CreateAuthWriteBuffer() {
  if (gBS == nullptr || gBS->AllocatePages == nullptr) return EFI_UNSUPPORTED;
  EFI_PHYSICAL_ADDRESS Address = 0;
  EFI_STATUS Status = gBS->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData,
                                         EFI_SIZE_TO_PAGES(AUTH_APPEND_BUFFER_SIZE), &Address);
  if (EFI_ERROR(Status)) return Status;
  gAuthWriteState.AppendBuffer = reinterpret_cast<UINT8 *>(static_cast<UINTN>(Address));
  gAuthWriteState.AppendBufferSize = AUTH_APPEND_BUFFER_SIZE;
  return EFI_SUCCESS;
}

void ConvertAuthWriteBuffer(void (*Convert)(VOID **Pointer)) {
  if (gAuthWriteState.AppendBuffer != nullptr) Convert(reinterpret_cast<VOID **>(&gAuthWriteState.AppendBuffer));
}

EFI_STATUS ComputeVariableDigest(SIGNATURE_SERVICE_PROTOCOL *Service, const SIGNED_REQUEST *Request) {
  UINT8 Answer = 0;
  UINT8 *InOut = &Answer;
  UINT64 InOutSize = 0;
  EFI_STATUS Status = Service->Pkcs7Request(Service, SignedDataOf(Request), SignedDataSizeOf(Request), nullptr, 0,
                                            &InOut, &InOutSize, PKCS7_REQUEST_IS_SIGNED_DATA, kAnswerByteFlags);
  if (EFI_ERROR(Status)) return Status;
  if (InOut == nullptr || *InOut != 1) return EFI_UNSUPPORTED;
  UINT8 Kind[4];
  WriteU32(Kind, Request->Kind);
  const UINT8 *Buffers[5] = {
      reinterpret_cast<const UINT8 *>(Request->Name), reinterpret_cast<const UINT8 *>(Request->Guid), Kind,
      Request->Data + AUTH2_OFFSET_TIMESTAMP, Request->Data + Request->DescriptorSize};
  const UINT64 Sizes[5] = {NameChars(Request->Name) * sizeof(CHAR16), sizeof(EFI_GUID), sizeof(Kind),
                           AUTH2_TIMESTAMP_SIZE, Request->DataSize - Request->DescriptorSize};
  return Service->HashBuffers(Service, &EFI_HASH_ALGORITHM_SHA256_GUID, 5, Buffers, Sizes,
                              gAuthWriteState.VariableDigest);
}

EFI_STATUS VerifyWithPlatformKey(SIGNATURE_SERVICE_PROTOCOL *Service, const SIGNED_REQUEST *Request) {
  const UINT8 *Pk = nullptr;
  UINT64 PkSize = 0;
  if (EFI_ERROR(FindVariableData(u"PK", &EFI_GLOBAL_VARIABLE, nullptr, &Pk, &PkSize)) || PkSize == 0) {
    return EFI_SECURITY_VIOLATION;
  }
  LIST_VIEW List;
  if (ReadList(Pk, PkSize, &List) != LIST_OK) return EFI_SECURITY_VIOLATION;
  SIGNATURE_ENTRY Key = EntryOf(Pk, &List, 0);
  UINT8 *InOut = gAuthWriteState.VariableDigest;
  UINT64 InOutSize = AUTH_DIGEST_SIZE;
  EFI_STATUS Status;
  if (TypeIs(List.Type, &EFI_CERT_RSA2048_GUID)) {
    Status = Service->Pkcs7Request(Service, SignedDataOf(Request), SignedDataSizeOf(Request), nullptr, 0, &InOut,
                                   &InOutSize, PKCS7_REQUEST_SIGNER_RSA_KEY, kDigestFlags);
  } else if (TypeIs(List.Type, &EFI_CERT_X509_GUID)) {
    Status = Service->Pkcs7Request(Service, SignedDataOf(Request), SignedDataSizeOf(Request),
                                   const_cast<UINT8 *>(Key.Data), Key.Size, &InOut, &InOutSize,
                                   PKCS7_REQUEST_SIGNER_CERTIFICATE, kDigestFlags);
  } else {
    return EFI_SECURITY_VIOLATION;
  }
  if (EFI_ERROR(Status)) return Status;
  if (InOut == nullptr || InOutSize != Key.Size || memcmp(InOut, Key.Data, Key.Size) != 0) {
    return EFI_SECURITY_VIOLATION;
  }
  return EFI_SUCCESS;
}

EFI_STATUS VerifyWithKeyDatabase(SIGNATURE_SERVICE_PROTOCOL *Service, const SIGNED_REQUEST *Request,
                                 const CHAR16 *Name, const EFI_GUID *Guid) {
  const UINT8 *Db = nullptr;
  UINT64 DbSize = 0;
  if (EFI_ERROR(FindVariableData(Name, Guid, nullptr, &Db, &DbSize)) || DbSize == 0) return EFI_SECURITY_VIOLATION;
  for (UINT64 Offset = 0; Offset < DbSize;) {
    LIST_VIEW List;
    LIST_READ Read = ReadList(Db + Offset, DbSize - Offset, &List);
    if (Read == LIST_ENDS) break;
    if (Read == LIST_MALFORMED) return EFI_SECURITY_VIOLATION;
    if (TypeIs(List.Type, &EFI_CERT_X509_GUID)) {
      for (UINT64 I = 0; I < List.Entries; ++I) {
        SIGNATURE_ENTRY Cert = EntryOf(Db + Offset, &List, I);
        // Each attempt starts from D again: the service may designate its own bytes.
        UINT8 *InOut = gAuthWriteState.VariableDigest;
        UINT64 InOutSize = AUTH_DIGEST_SIZE;
        EFI_STATUS Status = Service->Pkcs7Request(Service, SignedDataOf(Request), SignedDataSizeOf(Request),
                                                  const_cast<UINT8 *>(Cert.Data), Cert.Size, &InOut, &InOutSize,
                                                  PKCS7_REQUEST_VERIFY, kDigestFlags);
        if (Status == EFI_SUCCESS) return EFI_SUCCESS;
      }
    }
    Offset += List.ListSize;
  }
  return EFI_SECURITY_VIOLATION;
}
