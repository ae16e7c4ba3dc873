#include "persistence/store_copy.h"

#include "persistence/record_writers.h"
#include "persistence/scratch_pool.h"
#include "platform/well_known_guids.h"
#include "store/store_readers.h"
#include "store/variable_record.h"

namespace {

// The two stores of the copy in progress, for the callbacks.
VAR_STORE_INFO *gCopyFrom;
VAR_STORE_INFO *gCopyTo;

EFI_STATUS GetFromOld(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINT64 *DataSize, VOID *Data) {
  if (gCopyFrom == nullptr) return EFI_UNSUPPORTED;
  return ReadVariableInStore(Name, Guid, Attributes, DataSize, Data, gCopyFrom, nullptr);
}

EFI_STATUS CopyFromOld(const CHAR16 *Name, const EFI_GUID *Guid) {
  if (gCopyFrom == nullptr || gCopyTo == nullptr) return EFI_UNSUPPORTED;
  return CopyVariable(Name, Guid, gCopyFrom, gCopyTo);
}

CHAR16 HexDigit(UINT32 V) { return static_cast<CHAR16>(V < 10 ? u'0' + V : u'A' + (V - 10)); }

}  // namespace

const COPY_CALLBACK RECLAIM_CALLBACKS[] = {PreserveBootOptions, nullptr};
const COPY_CALLBACK PURGE_CALLBACKS[] = {PreserveBootOptions, nullptr};

void ResetStoreCopyState() {
  gCopyFrom = nullptr;
  gCopyTo = nullptr;
}

bool KeepListFilter(const VOID *Context, const CHAR16 *Name, const EFI_GUID *Guid) {
  return AnyCheckHolds(static_cast<const KEEP_CHECK *>(Context), Name, Guid);
}

EFI_STATUS CopyVariable(const CHAR16 *Name, const EFI_GUID *Guid, VAR_STORE_INFO *From, VAR_STORE_INFO *To) {
  UINT64 Probe = 0;
  if (ReadVariableInStore(Name, Guid, nullptr, &Probe, nullptr, To, nullptr) == EFI_BUFFER_TOO_SMALL) {
    return EFI_ALREADY_STARTED;
  }
  UINT8 *Buffer = static_cast<UINT8 *>(TakeScratch(From->ImageSize));
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT32 Attributes = 0;
  UINT64 Size = From->ImageSize;
  UINT8 *Head = nullptr;
  EFI_STATUS Status = ReadVariableInStore(Name, Guid, &Attributes, &Size, Buffer, From, &Head);
  if (!EFI_ERROR(Status)) {
    AUTH_VARIABLE_INFO Info = {};
    GetAuthInfo(Head, From, &Info);
    bool Auth = (RecordFlags(Head) & RECORD_AUTHENTICATED) != 0;
    Status = AppendRecord(Name, Guid, Attributes, Size, Buffer, To, Head, Auth ? &Info : nullptr, nullptr, 0);
  }
  ReleaseScratch(Buffer);
  return Status;
}

EFI_STATUS CopyStoreVariables(VAR_STORE_INFO *From, VAR_STORE_INFO *To, COPY_FILTER Filter, const VOID *Context,
                              const COPY_CALLBACK *Callbacks) {
  CHAR16 *Name = static_cast<CHAR16 *>(TakeScratch(From->ImageSize));
  if (Name == nullptr) return EFI_OUT_OF_RESOURCES;
  Name[0] = 0;
  EFI_GUID Guid = {};
  EFI_STATUS Status;
  for (;;) {
    UINT64 NameSize = From->ImageSize;
    Status = NextVariableInStore(&NameSize, Name, &Guid, From);
    if (EFI_ERROR(Status)) break;
    if (Filter != nullptr && !Filter(Context, Name, &Guid)) continue;
    EFI_STATUS Copied = CopyVariable(Name, &Guid, From, To);
    if (EFI_ERROR(Copied) && Copied != EFI_NOT_FOUND && Copied != EFI_ALREADY_STARTED) {
      Status = Copied;
      break;
    }
  }
  if (Status == EFI_NOT_FOUND || Status == EFI_ALREADY_STARTED) Status = EFI_SUCCESS;
  if (!EFI_ERROR(Status) && Callbacks != nullptr) {
    gCopyFrom = From;
    gCopyTo = To;
    for (const COPY_CALLBACK *Callback = Callbacks; *Callback != nullptr && !EFI_ERROR(Status); ++Callback) {
      Status = (*Callback)(GetFromOld, CopyFromOld);
    }
    gCopyFrom = nullptr;
    gCopyTo = nullptr;
  }
  ReleaseScratch(Name);
  return Status;
}

EFI_STATUS PreserveBootOptions(COPY_GET_FROM_OLD Get, COPY_FROM_OLD Copy) {
  UINT8 Order[100];
  UINT64 Size = sizeof(Order);
  if (EFI_ERROR(Get(u"BootOrder", &EFI_GLOBAL_VARIABLE, nullptr, &Size, Order))) return EFI_SUCCESS;
  EFI_STATUS Status = Copy(u"BootOrder", &EFI_GLOBAL_VARIABLE);
  if (EFI_ERROR(Status) && Status != EFI_ALREADY_STARTED) return Status;
  if (Size < 2) return EFI_SUCCESS;
  for (UINT64 I = 0; I + 1 < Size; I += 2) {
    UINT32 Option = static_cast<UINT32>(Order[I] | (Order[I + 1] << 8));
    CHAR16 Name[9] = {u'B', u'o', u'o', u't', HexDigit(Option >> 12), HexDigit((Option >> 8) & 0xF),
                      HexDigit((Option >> 4) & 0xF), HexDigit(Option & 0xF), 0};
    Status = Copy(Name, &EFI_GLOBAL_VARIABLE);
    if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND && Status != EFI_ALREADY_STARTED) return Status;
  }
  return EFI_SUCCESS;
}
