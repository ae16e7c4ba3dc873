#include "secureboot/signature_lists.h"

#include <string.h>

#include "secureboot/certificate_check.h"
#include "secureboot/secure_boot_guids.h"
#include "secureboot/signature_list_format.h"
#include "store/le_bytes.h"

namespace {

// One signature list as a walk reaches it.
struct SIGNATURE_LIST_VIEW {
  UINT64 ListSize;
  UINT64 HeaderSize;
  UINT64 EntrySize;
  UINT64 FirstEntry;  // offset of the first entry from the start of the list
  UINT64 Count;       // whole entries in the list
};

enum LIST_WALK_STEP { LIST_FOUND, LIST_END, LIST_MALFORMED };

// Reads the list at Offset of Size bytes. LIST_END when the bytes left hold no whole list (the
// walk ends there, and what is left is stray bytes); LIST_MALFORMED when the list's sizes cannot
// describe a list: smaller than its headers, or entries smaller than their owner GUID.
LIST_WALK_STEP ReadListAt(const UINT8 *Data, UINT64 Size, UINT64 Offset, SIGNATURE_LIST_VIEW *View) {
  UINT64 Remaining = Size - Offset;
  if (Remaining < SIGNATURE_LIST_HEADER_SIZE) return LIST_END;
  const UINT8 *List = Data + Offset;
  View->ListSize = ReadU32(List + SIGNATURE_LIST_OFFSET_LIST_SIZE);
  if (View->ListSize > Remaining) return LIST_END;
  View->HeaderSize = ReadU32(List + SIGNATURE_LIST_OFFSET_HEADER_SIZE);
  View->EntrySize = ReadU32(List + SIGNATURE_LIST_OFFSET_ENTRY_SIZE);
  if (View->ListSize < SIGNATURE_LIST_HEADER_SIZE ||
      View->HeaderSize > View->ListSize - SIGNATURE_LIST_HEADER_SIZE || View->EntrySize < SIGNATURE_OWNER_SIZE) {
    return LIST_MALFORMED;
  }
  View->FirstEntry = SIGNATURE_LIST_HEADER_SIZE + View->HeaderSize;
  View->Count = (View->ListSize - View->FirstEntry) / View->EntrySize;
  return LIST_FOUND;
}

// Whether every list that a walk over Data reaches can be walked.
bool IsWalkable(const UINT8 *Data, UINT64 Size) {
  SIGNATURE_LIST_VIEW View;
  for (UINT64 Offset = 0;; Offset += View.ListSize) {
    LIST_WALK_STEP Step = ReadListAt(Data, Size, Offset, &View);
    if (Step != LIST_FOUND) return Step == LIST_END;
  }
}

bool IsSupportedType(const UINT8 *Type) {
  for (const EFI_GUID *Supported : SUPPORTED_SIGNATURE_TYPES) {
    if (memcmp(Type, Supported, sizeof(EFI_GUID)) == 0) return true;
  }
  return false;
}

// The rules a stored list must meet, for a list whose size fits the bytes left.
EFI_STATUS CheckList(const UINT8 *List, UINT64 ListSize) {
  if (ListSize < SIGNATURE_LIST_MIN_SIZE || ListSize > SIGNATURE_LIST_MAX_SIZE) return EFI_INVALID_PARAMETER;
  if (!IsSupportedType(List + SIGNATURE_LIST_OFFSET_TYPE)) return EFI_INVALID_PARAMETER;
  if (ReadU32(List + SIGNATURE_LIST_OFFSET_HEADER_SIZE) != 0) return EFI_INVALID_PARAMETER;
  UINT64 EntrySize = ReadU32(List + SIGNATURE_LIST_OFFSET_ENTRY_SIZE);
  if (EntrySize < SIGNATURE_OWNER_SIZE) return EFI_INVALID_PARAMETER;
  if ((ListSize - SIGNATURE_LIST_HEADER_SIZE) % EntrySize != 0) return EFI_INVALID_PARAMETER;
  // Only the first certificate of a list is read. The divisibility rule with a list of at least
  // 45 bytes leaves room for one whole entry.
  if (memcmp(List + SIGNATURE_LIST_OFFSET_TYPE, &EFI_CERT_X509_GUID, sizeof(EFI_GUID)) == 0) {
    const UINT8 *Certificate = List + SIGNATURE_LIST_HEADER_SIZE + SIGNATURE_OWNER_SIZE;
    if (EFI_ERROR(CheckX509Certificate(Certificate, EntrySize - SIGNATURE_OWNER_SIZE))) return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// Takes Count bytes at Offset out of the Size bytes of Data; what follows moves down.
void CutBytes(UINT8 *Data, UINT64 *Size, UINT64 Offset, UINT64 Count) {
  memmove(Data + Offset, Data + Offset + Count, *Size - Offset - Count);
  *Size -= Count;
}

// Removes from the new data every entry equal to the signature data S, of a list of type Type
// and entry size EntrySize.
void RemoveSignature(UINT8 *New, UINT64 *NewSize, const UINT8 *Type, UINT64 EntrySize, const UINT8 *S) {
  UINT64 DataSize = EntrySize - SIGNATURE_OWNER_SIZE;
  SIGNATURE_LIST_VIEW View;
  UINT64 Offset = 0;
  while (ReadListAt(New, *NewSize, Offset, &View) == LIST_FOUND) {
    UINT8 *List = New + Offset;
    if (View.EntrySize != EntrySize || View.Count == 0 ||
        memcmp(List + SIGNATURE_LIST_OFFSET_TYPE, Type, sizeof(EFI_GUID)) != 0) {
      Offset += View.ListSize;
      continue;
    }
    bool Single = View.Count == 1;
    bool ListRemoved = false;
    UINT64 Entry = View.FirstEntry;
    for (UINT64 Left = View.Count; Left > 0; --Left) {
      if (memcmp(List + Entry + SIGNATURE_OWNER_SIZE, S, DataSize) != 0) {
        Entry += EntrySize;
        continue;
      }
      if (Single) {
        CutBytes(New, NewSize, Offset, View.ListSize);
        ListRemoved = true;
        break;
      }
      CutBytes(New, NewSize, Offset + Entry, EntrySize);
      View.ListSize -= EntrySize;
      WriteU32(List + SIGNATURE_LIST_OFFSET_LIST_SIZE, static_cast<UINT32>(View.ListSize));
    }
    if (!ListRemoved) Offset += View.ListSize;
  }
}

}  // namespace

EFI_STATUS ValidateSignatureLists(const VOID *Data, UINT64 DataSize) {
  if (Data == nullptr || DataSize == 0 || DataSize > SIGNATURE_DATA_MAX_SIZE) return EFI_SECURITY_VIOLATION;
  const UINT8 *Bytes = static_cast<const UINT8 *>(Data);
  for (UINT64 Offset = 0; Offset < DataSize;) {
    UINT64 Remaining = DataSize - Offset;
    // A list whose size field cannot even be read ends the walk like one that does not fit.
    UINT64 ListSize = Remaining >= SIGNATURE_LIST_OFFSET_LIST_SIZE + 4
                          ? ReadU32(Bytes + Offset + SIGNATURE_LIST_OFFSET_LIST_SIZE)
                          : Remaining + 1;
    if (ListSize > Remaining) return Offset == 0 ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
    EFI_STATUS Status = CheckList(Bytes + Offset, ListSize);
    if (EFI_ERROR(Status)) return Status;
    Offset += ListSize;
  }
  return EFI_SUCCESS;
}

EFI_STATUS RemoveDuplicateSignatures(VOID *NewData, UINT64 *NewSize, const VOID *OldData, UINT64 OldSize) {
  if (NewSize == nullptr || (NewData == nullptr && *NewSize != 0)) return EFI_INVALID_PARAMETER;
  if (OldData == nullptr || OldSize == 0 || NewData == OldData) return EFI_SUCCESS;
  UINT8 *New = static_cast<UINT8 *>(NewData);
  const UINT8 *Old = static_cast<const UINT8 *>(OldData);
  if (!IsWalkable(Old, OldSize) || !IsWalkable(New, *NewSize)) return EFI_SECURITY_VIOLATION;
  SIGNATURE_LIST_VIEW View;
  for (UINT64 Offset = 0; ReadListAt(Old, OldSize, Offset, &View) == LIST_FOUND; Offset += View.ListSize) {
    const UINT8 *List = Old + Offset;
    for (UINT64 I = 0; I < View.Count; ++I) {
      const UINT8 *S = List + View.FirstEntry + I * View.EntrySize + SIGNATURE_OWNER_SIZE;
      RemoveSignature(New, NewSize, List + SIGNATURE_LIST_OFFSET_TYPE, View.EntrySize, S);
    }
  }
  return *NewSize == 0 ? EFI_ALREADY_STARTED : EFI_SUCCESS;
}
