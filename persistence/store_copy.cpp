/*
 * Rebuilds the variables of one store as single full records in another. CopyStoreVariables walks
 * the source's head records, skips what the filter rejects or the target already holds with a
 * value, and appends the rest; an index of the target's records answers the second question. The
 * callbacks then run and reach the two stores through gStoreCopy, which is set just for them; they
 * copy by name through CopyVariable. MeasureCompaction repeats the walk but only adds up sizes, so
 * a change to which records are copied, or to how AppendRecord lays them out, must be made there
 * too.
 */
#include "persistence/store_copy.h"

#include <string.h>

#include "persistence/copy_index.h"
#include "persistence/record_writers.h"
#include "persistence/scratch_pool.h"
#include "platform/well_known_guids.h"
#include "store/le_bytes.h"
#include "store/name_hash.h"
#include "store/store_traversal.h"
#include "store/store_readers.h"
#include "store/variable_record.h"

namespace {

EFI_STATUS GetFromOld(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINT64 *DataSize, VOID *Data) {
  // Null outside the callback phase, so a function pointer kept and called later is refused.
  if (gStoreCopy.From == nullptr) return EFI_UNSUPPORTED;
  return ReadVariableInStore(Name, Guid, Attributes, DataSize, Data, gStoreCopy.From, nullptr);
}

EFI_STATUS CopyFromOld(const CHAR16 *Name, const EFI_GUID *Guid) {
  if (gStoreCopy.From == nullptr || gStoreCopy.To == nullptr) return EFI_UNSUPPORTED;
  return CopyVariable(Name, Guid, gStoreCopy.From, gStoreCopy.To);
}

CHAR16 HexDigit(UINT32 V) { return static_cast<CHAR16>(V < 10 ? u'0' + V : u'A' + (V - 10)); }

}  // namespace

const COPY_CALLBACK RECLAIM_CALLBACKS[] = {PreserveBootOptions, nullptr};
const COPY_CALLBACK PURGE_CALLBACKS[] = {PreserveBootOptions, nullptr};

bool KeepListFilter(const VOID *Context, const CHAR16 *Name, const EFI_GUID *Guid) {
  return AnyCheckHolds(static_cast<const KEEP_CHECK *>(Context), Name, Guid);
}

EFI_STATUS CopyVariable(const CHAR16 *Name, const EFI_GUID *Guid, VAR_STORE_INFO *From, VAR_STORE_INFO *To) {
  UINT64 Probe = 0;
  // A size of 0 with no buffer makes this a pure existence test: a value of one byte or more comes
  // back as too small. An empty one does not, and so does not block the copy.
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

namespace {

constexpr UINT32 kAuthAttributes =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

// The next live head record after Record (the first with Record null) that enumeration can name:
// a terminated, non-empty name and a GUID inside the image. Its name's size as UTF-16 in
// NameBytes, its stored size in StoredSize. Null at the end.
UINT8 *NextNamable(const VAR_STORE_INFO *Store, UINT8 *Record, UINT64 *NameBytes, UINT64 *StoredSize) {
  Record = Record == nullptr ? FirstVariable(Store) : NextVariable(Record, Store);
  for (; Record != nullptr; Record = NextVariable(Record, Store)) {
    UINT64 Needed = MeasureName(Record);
    if (Needed <= sizeof(CHAR16) || GetRecordGuid(Record, Store) == nullptr) continue;
    *NameBytes = Needed;
    *StoredSize = (RecordFlags(Record) & RECORD_NARROW_NAME) ? Needed / 2 : Needed;
    return Record;
  }
  return nullptr;
}

// Bytes of a namable record's stored name, its terminator included.
UINT64 StoredNameSize(const UINT8 *Record) {
  UINT64 Needed = MeasureName(Record);
  // "Boot" measures 10 bytes as UTF-16 with its terminator; stored narrow it takes 5.
  return (RecordFlags(Record) & RECORD_NARROW_NAME) ? Needed / 2 : Needed;
}

void ReadName(const UINT8 *Record, UINT64 NameBytes, CHAR16 *Name) {
  bool Narrow = (RecordFlags(Record) & RECORD_NARROW_NAME) != 0;
  const UINT8 *Stored = Record + RecordNameOffset(Record);
  for (UINT64 I = 0; I < NameBytes / 2; ++I) Name[I] = Narrow ? static_cast<CHAR16>(Stored[I]) : ReadChar16(Stored + 2 * I);
}

// Whether To holds the variable already as CopyVariable judges it: a value of at least one byte.
bool HeldWithValue(UINT8 *Held, UINT64 NameSize, const VAR_STORE_INFO *Store) {
  UINT64 Size = 0;
  return Held != nullptr && GetRecordData(Held, NameSize, &Size, Store) != nullptr && Size != 0;
}

// Copies the variable whose head record is Head (named Name) from From into To as one record.
EFI_STATUS CopyRecord(UINT8 *Head, const CHAR16 *Name, const EFI_GUID *Guid, UINT64 StoredSize, const VAR_STORE_INFO *From,
                      VAR_STORE_INFO *To) {
  UINT32 Attributes = 0;
  GetRecordAttributes(Head, From, &Attributes);
  UINT64 Size = 0;
  // The value goes to AppendRecord straight from where it is stored, so unlike CopyVariable this
  // takes no scratch slot for it.
  const UINT8 *Data = GetRecordData(Head, StoredSize, &Size, From);
  if (Data == nullptr) return EFI_ABORTED;
  AUTH_VARIABLE_INFO Info = {};
  GetAuthInfo(Head, From, &Info);
  bool Auth = (RecordFlags(Head) & RECORD_AUTHENTICATED) != 0;
  return AppendRecord(Name, Guid, Attributes, Size, Data, To, Head, Auth ? &Info : nullptr, nullptr, 0);
}

// Records that Store's used bytes can hold at most.
UINT64 MaxRecords(const VAR_STORE_INFO *Store) {
  // Used also counts what precedes the first record, so the quotient errs on the high side; the +
  // 1 keeps the result above zero for a nearly empty store.
  INT64 Used = Store->FreePointer - Store->Image;
  return Used > 0 ? static_cast<UINT64>(Used) / RECORD_MIN_SIZE + 1 : 1;
}

}  // namespace

EFI_STATUS CopyStoreVariables(VAR_STORE_INFO *From, VAR_STORE_INFO *To, COPY_FILTER Filter, const VOID *Context,
                              const COPY_CALLBACK *Callbacks) {
  CHAR16 *Name = static_cast<CHAR16 *>(TakeScratch(From->ImageSize));
  if (Name == nullptr) return EFI_OUT_OF_RESOURCES;
  // The copy takes each variable from the walk of From; whether To holds it already is asked of
  // an index of To's head records, so the copy is linear in the two stores.
  COPY_INDEX Held;
  EFI_STATUS Status = OpenCopyIndex(&Held, To, MaxRecords(From) + MaxRecords(To));
  if (EFI_ERROR(Status)) {
    ReleaseScratch(Name);
    return Status;
  }
  IndexStoreRecords(&Held);
  UINT64 NameBytes = 0;
  UINT64 StoredSize = 0;
  for (UINT8 *R = NextNamable(From, nullptr, &NameBytes, &StoredSize); R != nullptr;
       R = NextNamable(From, R, &NameBytes, &StoredSize)) {
    // A narrow name doubles when widened, so it can outgrow the ImageSize bytes asked for Name
    // although its stored form fits the store: 40,000 characters in a 65,536-byte store need
    // 80,000 bytes.
    if (NameBytes > From->ImageSize) {
      Status = EFI_BUFFER_TOO_SMALL;
      break;
    }
    ReadName(R, NameBytes, Name);
    EFI_GUID Guid;
    ReadGuid(GetRecordGuid(R, From), &Guid);
    if (Filter != nullptr && !Filter(Context, Name, &Guid)) continue;
    UINT32 Hash = HashVariableName(Name, &Guid);
    UINT64 HeldNameSize = 0;
    UINT8 *Present = FindInCopyIndex(&Held, Name, &Guid, Hash, &HeldNameSize);
    if (HeldWithValue(Present, HeldNameSize, To)) continue;
    // AppendRecord writes at the free pointer and moves it on, so the new record's address has to
    // be taken first.
    UINT8 *NewRecord = To->FreePointer;
    EFI_STATUS Copied = CopyRecord(R, Name, &Guid, StoredSize, From, To);
    if (!EFI_ERROR(Copied)) {
      // Once this is indexed, a second head record of the same variable in From is skipped,
      // provided the copied one has a value.
      AddToCopyIndex(&Held, NewRecord, Name, &Guid, Hash);
    } else if (Copied != EFI_NOT_FOUND && Copied != EFI_ALREADY_STARTED) {
      Status = Copied;
      break;
    }
  }
  // Closed before the callbacks, whose records are not entered in it. CopyVariable then takes a
  // slot of its own while Name still holds one.
  CloseCopyIndex(&Held);
  if (!EFI_ERROR(Status) && Callbacks != nullptr) {
    gStoreCopy.From = From;
    gStoreCopy.To = To;
    for (const COPY_CALLBACK *Callback = Callbacks; *Callback != nullptr && !EFI_ERROR(Status); ++Callback) {
      Status = (*Callback)(GetFromOld, CopyFromOld);
    }
    gStoreCopy.From = nullptr;
    gStoreCopy.To = nullptr;
  }
  ReleaseScratch(Name);
  return Status;
}

EFI_STATUS MeasureCompaction(VAR_STORE_INFO *Store, COMPACTION_SIZE *Size) {
  if (Store == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  // The copy would need a slot of the store's size.
  if (Store->ImageSize > ScratchSlotSize()) return EFI_OUT_OF_RESOURCES;
  COPY_INDEX Copied;
  // The index starts empty, as the new store would, and is filled with records of Store itself as
  // each is counted.
  EFI_STATUS Status = OpenCopyIndex(&Copied, Store, MaxRecords(Store));
  if (EFI_ERROR(Status)) return Status;
  // The GUID table the copy would build, in order of first use.
  UINT8 *Table = static_cast<UINT8 *>(TakeScratch(GUID_TABLE_SLOTS * GUID_SLOT_SIZE));
  if (Table == nullptr) {
    CloseCopyIndex(&Copied);
    return EFI_OUT_OF_RESOURCES;
  }
  UINT64 Free = Store->FirstRecordOffset <= Store->ImageSize ? Store->FirstRecordOffset : Store->ImageSize;
  INT64 GuidCount = 0;
  UINT64 NameBytes = 0;
  UINT64 StoredSize = 0;
  for (UINT8 *R = NextNamable(Store, nullptr, &NameBytes, &StoredSize); R != nullptr;
       R = NextNamable(Store, R, &NameBytes, &StoredSize)) {
    if (NameBytes > Store->ImageSize) {
      Status = EFI_BUFFER_TOO_SMALL;
      break;
    }
    UINT32 Hash = 0;
    HashRecordName(R, Store, &Hash);
    UINT8 *Earlier = FindRecordInCopyIndex(&Copied, R, Hash);
    // The same choice CopyStoreVariables makes: a repeated variable counts once, unless the record
    // counted earlier has no value.
    if (Earlier != nullptr && Earlier != R && HeldWithValue(Earlier, StoredNameSize(Earlier), Store)) continue;
    UINT64 DataSize = 0;
    if (GetRecordData(R, StoredSize, &DataSize, Store) == nullptr) {
      Status = EFI_ABORTED;
      break;
    }
    // The record AppendRecord would write for the copy.
    UINT32 Attributes = 0;
    GetRecordAttributes(R, Store, &Attributes);
    const UINT8 *Guid = GetRecordGuid(R, Store);
    INT64 Index = 0;
    while (Index < GuidCount && memcmp(Table + GUID_SLOT_SIZE * Index, Guid, GUID_SLOT_SIZE) != 0) ++Index;
    bool NewSlot = Index == GuidCount;
    // A record refers to the GUID table by one byte, so indexes end at 255. With 256 GUIDs in the
    // table a new one is stored inline, while one already listed still gets its index.
    bool Inline = (RecordFlags(R) & RECORD_INLINE_GUID) != 0 || (GuidCount > 255 && NewSlot);
    bool Narrow = true;
    // The last character, the terminator, is left out: for NameBytes 10 the loop tests characters
    // 0 to 3. A name stored wide comes out narrow if all its characters are below 0x100.
    for (UINT32 I = 0; Narrow && I + 1 < NameBytes / 2; ++I) {
      CHAR16 C = (RecordFlags(R) & RECORD_NARROW_NAME) ? R[RecordNameOffset(R) + I]
                                                       : ReadChar16(R + RecordNameOffset(R) + 2 * I);
      Narrow = C < 0x100;
    }
    // Four data bytes under the narrow name "Boot", with an indexed GUID and no authentication,
    // take RECORD_HEADER_SIZE + 1 + 5 + 4 bytes.
    UINT64 Record = RECORD_HEADER_SIZE + (Inline ? GUID_SLOT_SIZE : 1) + (Narrow ? NameBytes / 2 : NameBytes) +
                    DataSize + ((Attributes & kAuthAttributes) ? EXT_AUTH_HEAD_SIZE : 0);
    if (Record > RECORD_MAX_SIZE) {
      Status = EFI_RECORD_TOO_LARGE;
      break;
    }
    // The GUID table grows down from the image's end. One slot beyond those in use stays free, and
    // a new GUID claims another: with 3 in use and a new one, 5 slots plus the gap are off limits.
    // The arithmetic is signed because a tiny image makes the limit negative.
    INT64 Limit =
        static_cast<INT64>(Store->ImageSize) - static_cast<INT64>(GUID_SLOT_SIZE) * (GuidCount + 1) - STORE_TABLE_GAP;
    if (static_cast<INT64>(Free + Record + (NewSlot ? GUID_SLOT_SIZE : 0)) > Limit) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    if (NewSlot && !Inline) {
      memcpy(Table + GUID_SLOT_SIZE * GuidCount, Guid, GUID_SLOT_SIZE);
      GuidCount += 1;
    }
    Free += Record;
    AddRecordToCopyIndex(&Copied, R, Hash);
  }
  ReleaseScratch(Table);
  CloseCopyIndex(&Copied);
  if (EFI_ERROR(Status)) return Status;
  Size->FreeOffset = Free;
  Size->GuidCount = GuidCount;
  return EFI_SUCCESS;
}

EFI_STATUS PreserveBootOptions(COPY_GET_FROM_OLD Get, COPY_FROM_OLD Copy) {
  UINT8 Order[100];
  UINT64 Size = sizeof(Order);
  if (EFI_ERROR(Get(u"BootOrder", &EFI_GLOBAL_VARIABLE, nullptr, &Size, Order))) return EFI_SUCCESS;
  EFI_STATUS Status = Copy(u"BootOrder", &EFI_GLOBAL_VARIABLE);
  if (EFI_ERROR(Status) && Status != EFI_ALREADY_STARTED) return Status;
  if (Size < 2) return EFI_SUCCESS;
  // Entries are 16-bit little-endian numbers: bytes 1A 00 give 0x001A and the name Boot001A. An
  // odd last byte is ignored.
  for (UINT64 I = 0; I + 1 < Size; I += 2) {
    UINT32 Option = static_cast<UINT32>(Order[I] | (Order[I + 1] << 8));
    CHAR16 Name[9] = {u'B', u'o', u'o', u't', HexDigit(Option >> 12), HexDigit((Option >> 8) & 0xF),
                      HexDigit((Option >> 4) & 0xF), HexDigit(Option & 0xF), 0};
    Status = Copy(Name, &EFI_GLOBAL_VARIABLE);
    // BootOrder may name an option that does not exist, or one copied already; neither ends the
    // loop.
    if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND && Status != EFI_ALREADY_STARTED) return Status;
  }
  return EFI_SUCCESS;
}
