#include "persistence/record_writers.h"

#include <string.h>

#include "persistence/store_interface.h"
#include "platform/nvram_assert.h"
#include "store/le_bytes.h"
#include "store/store_traversal.h"
#include "store/variable_record.h"

namespace {

constexpr UINT32 kAuthAttributes =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
const UINT8 kSignature[4] = {'N', 'V', 'A', 'R'};

// Whether a record of R bytes (plus a new GUID slot) fits: one free slot and 10 bytes always
// stay between the records and the GUID table.
bool Fits(const VAR_STORE_INFO *Store, UINT64 R, bool NewSlot) {
  INT64 Free = static_cast<INT64>(Store->FreePointer - Store->Image);
  INT64 Limit = static_cast<INT64>(Store->ImageSize) - static_cast<INT64>(GUID_SLOT_SIZE) * (Store->GuidCount + 1) -
                STORE_TABLE_GAP;
  INT64 Need = static_cast<INT64>(R) + (NewSlot ? GUID_SLOT_SIZE : 0);
  return Free + Need <= Limit;
}

void BuildHeader(UINT8 *Header, UINT64 R, UINT8 Flags) {
  memset(Header, 0xFF, RECORD_HEADER_SIZE);
  WriteU16(Header + RECORD_OFFSET_SIZE, static_cast<UINT16>(R));
  Header[RECORD_OFFSET_FLAGS] = Flags;
}

// One group of writes of a record of R bytes at the free pointer, through an interface,
// remembering how far into the record it got. Consecutive parts of the record are gathered
// (Put) and programmed as one range, so that a record costs a few program operations instead of
// one per field: on an SPI part each costs a write enable, the command and a busy poll. A Write
// (the GUID slot, the signature, the link) first programs what was gathered, so the order of
// the bytes reaching flash is the order of the calls.
class RecordWrite {
 public:
  RecordWrite(VAR_STORE_INFO *Store, VAR_STORE_INTERFACE *If, UINT64 R)
      : Store_(Store), If_(If), Start_(Store->FreePointer), End_(Store->FreePointer + R), Reached_(Start_) {}

  bool Begin() { return If_->BeginWrite(If_, Store_->Image, Store_->ImageSize); }
  void End() { If_->EndWrite(If_, Store_->Image, Store_->ImageSize); }

  // Programs what was gathered, then Size bytes of Source at Address.
  bool Write(UINT8 *Address, UINT64 Size, const VOID *Source) {
    if (!Flush()) return false;
    return Program(Address, Size, Source);
  }

  // Gathers Size bytes of Source for Address; programmed with the bytes gathered before them
  // when they follow on directly, otherwise after those were programmed.
  bool Put(UINT8 *Address, UINT64 Size, const VOID *Source) {
    if (Size == 0) return true;
    if (Gathered_ != 0 && Address == RunStart_ + Gathered_ && Size <= sizeof(Run_) - Gathered_) {
      memcpy(Run_ + Gathered_, Source, Size);
      Gathered_ += static_cast<UINT32>(Size);
      return true;
    }
    if (!Flush()) return false;
    if (Size > sizeof(Run_)) return Program(Address, Size, Source);
    RunStart_ = Address;
    memcpy(Run_, Source, Size);
    Gathered_ = static_cast<UINT32>(Size);
    return true;
  }

  bool Flush() {
    if (Gathered_ == 0) return true;
    UINT32 Size = Gathered_;
    Gathered_ = 0;
    return Program(RunStart_, Size, Run_);
  }

  UINT8 *Reached() const { return Reached_; }

  // The record's header at its start, all but the signature, which stays erased until last.
  bool PutHeader(UINT8 Flags) {
    UINT8 Header[RECORD_HEADER_SIZE];
    BuildHeader(Header, static_cast<UINT64>(End_ - Start_), Flags);
    return Put(Start_ + RECORD_OFFSET_SIZE, RECORD_HEADER_SIZE - RECORD_OFFSET_SIZE, Header + RECORD_OFFSET_SIZE);
  }

  // Closes the group; the record is in place after a success, its space repaired after a failure.
  EFI_STATUS Finish(bool Ok, UINT8 *ChainRecord) {
    if (Ok) Ok = Flush();
    End();
    UINT64 R = static_cast<UINT64>(End_ - Start_);
    if (!Ok) {
      RepairFreePointer(Store_, Reached_, R, ChainRecord);
      return EFI_DEVICE_ERROR;
    }
    Store_->FreePointer = End_;
    Store_->LastRecordSize = static_cast<UINT16>(R);
    return EFI_SUCCESS;
  }

 private:
  bool Program(UINT8 *Address, UINT64 Size, const VOID *Source) {
    if (Size == 0) return true;
    bool Ok = If_->WriteRange(If_, Address, Size, Source);
    // A range inside the record counts as reached even when it failed: it may be partly programmed.
    if (Address >= Start_ && Address < End_ && Address + Size > Reached_) Reached_ = Address + Size;
    return Ok;
  }

  VAR_STORE_INFO *Store_;
  VAR_STORE_INTERFACE *If_;
  UINT8 *Start_;
  UINT8 *End_;
  UINT8 *Reached_;
  UINT8 *RunStart_ = nullptr;
  UINT32 Gathered_ = 0;
  UINT8 Run_[256];
};

bool AllBelow256(const CHAR16 *Name, UINT64 *Chars) {
  bool Narrow = true;
  UINT64 N = 0;
  for (; Name[N] != 0; ++N) Narrow = Narrow && Name[N] < 0x100;
  *Chars = N;
  return Narrow;
}

}  // namespace

EFI_STATUS AppendRecord(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINT64 DataSize, const VOID *Data,
                        VAR_STORE_INFO *Store, const UINT8 *SourceRecord, const AUTH_VARIABLE_INFO *Info,
                        const VOID *OldData, UINT64 OldDataSize) {
  if (Store == nullptr || Store->Interface == nullptr) return EFI_UNSUPPORTED;
  if (Name == nullptr || Guid == nullptr || (Data == nullptr && DataSize != 0)) return EFI_INVALID_PARAMETER;
  if (OldData == nullptr) OldDataSize = 0;
  bool Auth = (Attributes & kAuthAttributes) != 0;
  if (Auth && Info == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 Flags = RECORD_VALID;
  if (Attributes & EFI_VARIABLE_RUNTIME_ACCESS) Flags |= RECORD_RUNTIME;
  if (Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) Flags |= RECORD_HW_ERROR;
  if (Auth) Flags |= RECORD_AUTHENTICATED | RECORD_EXTENSION;
  UINT64 ExtSize = Auth ? EXT_AUTH_HEAD_SIZE : 0;

  INT64 Count = Store->GuidCount;
  INT64 Index = 0;
  while (Index < Count && !GuidBytesEqual(Store->GuidSlot0 - GUID_SLOT_SIZE * Index, Guid)) ++Index;
  bool NewSlot = Index == Count;
  bool Inline = (SourceRecord != nullptr && (RecordFlags(SourceRecord) & RECORD_INLINE_GUID) != 0) ||
                (Count > 255 && NewSlot);
  if (Inline) Flags |= RECORD_INLINE_GUID;
  UINT64 GuidBytes = Inline ? GUID_SLOT_SIZE : 1;

  UINT64 Chars = 0;
  bool Narrow = AllBelow256(Name, &Chars);
  if (Narrow) Flags |= RECORD_NARROW_NAME;
  UINT64 Unit = Narrow ? 1 : 2;
  UINT64 NameBytes = (Chars + 1) * Unit;

  UINT64 Fixed = RECORD_HEADER_SIZE + GuidBytes + NameBytes + ExtSize;
  if (OldDataSize > UINT64_MAX - Fixed || DataSize > UINT64_MAX - Fixed - OldDataSize) return EFI_OUT_OF_RESOURCES;
  UINT64 R = Fixed + OldDataSize + DataSize;
  if (R > RECORD_MAX_SIZE) return EFI_RECORD_TOO_LARGE;
  // A new GUID needs room for its slot, also when the full table sends it inline.
  if (!Fits(Store, R, NewSlot)) return EFI_OUT_OF_RESOURCES;

  UINT8 *Start = Store->FreePointer;
  RecordWrite W(Store, Store->Interface, R);
  bool Ok = W.Begin();
  if (Ok) {
    Ok = W.PutHeader(Flags);
    UINT8 *At = Start + RECORD_HEADER_SIZE;
    UINT8 Encoded[GUID_SLOT_SIZE];
    WriteGuid(Encoded, Guid);
    if (Ok && Inline) {
      Ok = W.Put(At, GUID_SLOT_SIZE, Encoded);
    } else if (Ok) {
      if (NewSlot) {
        bool SlotOk = W.Write(Store->GuidSlot0 - GUID_SLOT_SIZE * Index, GUID_SLOT_SIZE, Encoded);
        Store->GuidCount = static_cast<INT16>(Store->GuidCount + 1);
        Ok = SlotOk;
      }
      UINT8 IndexByte = static_cast<UINT8>(Index);
      Ok = Ok && W.Put(At, 1, &IndexByte);
    }
    At += GuidBytes;
    for (UINT64 I = 0; Ok && I <= Chars; ++I, At += Unit) {
      UINT8 Char[2] = {static_cast<UINT8>(Name[I]), static_cast<UINT8>(Name[I] >> 8)};
      Ok = W.Put(At, Unit, Char);
    }
    if (Ok) Ok = W.Put(At, OldDataSize, OldData);
    At += OldDataSize;
    if (Ok) Ok = W.Put(At, DataSize, Data);
    At += DataSize;
    if (Ok && Auth) {
      UINT8 Ext[EXT_AUTH_HEAD_SIZE];
      Ext[EXT_OFFSET_FLAGS] = static_cast<UINT8>(Attributes & EXT_AUTH_ATTRIBUTES);
      WriteU64(Ext + EXT_OFFSET_COUNT, Info->Count);
      memcpy(Ext + EXT_OFFSET_DIGEST, Info->Digest, sizeof(Info->Digest));
      WriteU16(Ext + EXT_AUTH_HEAD_SIZE - EXT_OFFSET_SIZE_FROM_END, EXT_AUTH_HEAD_SIZE);
      Ok = W.Put(At, 1, Ext) && W.Put(At + 1, 8, Ext + 1) && W.Put(At + 9, 32, Ext + 9) &&
           W.Put(Start + R - EXT_OFFSET_SIZE_FROM_END, 2, Ext + EXT_AUTH_HEAD_SIZE - EXT_OFFSET_SIZE_FROM_END);
    }
    if (Ok) Ok = W.Write(Start, sizeof(kSignature), kSignature);
  }
  return W.Finish(Ok, Start);
}

bool AttributesMatchRecord(const UINT8 *Head, UINT32 Attributes, const VAR_STORE_INFO *Store) {
  const UINT8 HeadFlags = RecordFlags(Head);
  return ((HeadFlags & RECORD_RUNTIME) != 0) == ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0) &&
         IsNonVolatileStore(Store) == ((Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) &&
         ((HeadFlags & RECORD_HW_ERROR) != 0) == ((Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) &&
         ((HeadFlags & RECORD_AUTHENTICATED) != 0) == ((Attributes & kAuthAttributes) != 0);
}

EFI_STATUS AppendDataRecord(UINT8 *Record, UINT64 NameSize, UINT32 Attributes, UINT64 DataSize, const VOID *Data,
                            UINT8 *Last, const AUTH_VARIABLE_INFO *Info, VAR_STORE_INFO *Store,
                            VAR_STORE_INTERFACE *Interface) {
  if (Record == nullptr || Store == nullptr || (Data == nullptr && DataSize != 0)) return EFI_INVALID_PARAMETER;
  if (Interface == nullptr) Interface = Store->Interface;
  if (Interface == nullptr) return EFI_UNSUPPORTED;
  bool Auth = (Attributes & kAuthAttributes) != 0;
  if (!AttributesMatchRecord(Record, Attributes, Store)) return EFI_INVALID_PARAMETER;
  if (Auth && Info == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 *Tail = GetLastRecord(Last != nullptr ? Last : Record, Store);
  UINT64 CurrentSize = 0;
  UINT8 *Current = Tail != nullptr ? GetRecordData(Tail, NameSize, &CurrentSize, Store) : nullptr;
  if (Current == nullptr) return EFI_ABORTED;
  bool Append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  if (!Append && CurrentSize == DataSize && (DataSize == 0 || memcmp(Current, Data, DataSize) == 0)) {
    return EFI_SUCCESS;
  }
  // The link can only be programmed into an erased Next field. A chain whose end already holds
  // a link (one that leads nowhere valid) must be rewritten by compaction first.
  if (RecordNext(Tail) != RECORD_NO_NEXT) return EFI_OUT_OF_RESOURCES;
  UINT8 Flags = RECORD_VALID | RECORD_DATA_ONLY;
  UINT64 ExtSize = 0;
  if (Auth) {
    Flags |= RECORD_AUTHENTICATED | RECORD_EXTENSION;
    ExtSize = EXT_AUTH_DATA_SIZE;
  }
  UINT64 OldSize = Append ? CurrentSize : 0;
  UINT64 Fixed = RECORD_HEADER_SIZE + ExtSize + OldSize;
  if (DataSize > UINT64_MAX - Fixed) return EFI_OUT_OF_RESOURCES;
  UINT64 R = Fixed + DataSize;
  // A record of its header alone is never valid: readers would end their walk at it and lose
  // every record behind it. Appending nothing to an empty value changes nothing, so nothing is
  // written.
  if (R < RECORD_MIN_SIZE) return EFI_SUCCESS;
  if (R > RECORD_MAX_SIZE) return EFI_RECORD_TOO_LARGE;
  if (!Fits(Store, R, false)) return EFI_OUT_OF_RESOURCES;

  UINT8 *Start = Store->FreePointer;
  UINT8 *ChainRecord = Record;
  RecordWrite W(Store, Interface, R);
  bool Ok = W.Begin();
  if (Ok) {
    Ok = W.PutHeader(Flags);
    UINT8 *At = Start + RECORD_HEADER_SIZE;
    if (Ok) Ok = W.Put(At, OldSize, Current);
    At += OldSize;
    if (Ok) Ok = W.Put(At, DataSize, Data);
    At += DataSize;
    if (Ok && Auth) {
      UINT8 Ext[EXT_AUTH_DATA_SIZE];
      Ext[EXT_OFFSET_FLAGS] = 0;
      WriteU64(Ext + EXT_OFFSET_COUNT, Info->Count);
      WriteU16(Ext + EXT_AUTH_DATA_SIZE - 2, EXT_AUTH_DATA_SIZE);
      Ok = W.Put(At, 1, Ext) && W.Put(At + 1, 8, Ext + 1) && W.Put(Start + R - 2, 2, Ext + 9);
    }
    if (Ok) Ok = W.Write(Start, sizeof(kSignature), kSignature);
    if (Ok) {
      UINT8 Link[3];
      WriteU24(Link, static_cast<UINT32>(Start - Tail));
      Ok = W.Write(Tail + RECORD_OFFSET_NEXT, sizeof(Link), Link);
      if (!Ok) ChainRecord = Tail;
    }
  }
  return W.Finish(Ok, ChainRecord);
}

namespace {

void MovePastFailedRecord(VAR_STORE_INFO *Store, UINT8 *Reached, UINT64 R, UINT8 *ChainRecord) {
  UINT8 *Free = Store->FreePointer;
  if (Reached == Free) return;
  if (StoreEnd(Store) - Free >= RECORD_OFFSET_SIZE + 2 && ReadU16(Free + RECORD_OFFSET_SIZE) == R) {
    if (memcmp(Free, kSignature, sizeof(kSignature)) == 0 && GetLastRecord(ChainRecord, Store) != Free) {
      // A complete record that never got linked: it stays, and the store is no longer clean.
      Store->LastRecordSize = static_cast<UINT16>(R);
    } else {
      // The space of the failed record is given up.
      Store->FreePointer = Free + R;
      Store->LastRecordSize = 0;
    }
    return;
  }
  for (UINT8 *P = Free; P < Reached; ++P) {
    if (*P != 0xFF) {
      Store->FreePointer = P;
      Store->LastRecordSize = static_cast<UINT16>(R);
      return;
    }
  }
}

}  // namespace

void RepairFreePointer(VAR_STORE_INFO *Store, UINT8 *Reached, UINT64 R, UINT8 *ChainRecord) {
  UINT8 *Before = Store->FreePointer;
  MovePastFailedRecord(Store, Reached, R, ChainRecord);
  // The free pointer only grows, and never past the image.
  NVRAM_ASSERT(Store->FreePointer >= Before && Store->FreePointer <= StoreEnd(Store));
}

bool IsStoreClean(const VAR_STORE_INFO *Store) {
  UINT8 *Free = Store->FreePointer;
  if (Store->LastRecordSize > Free - Store->Image) return false;
  if (Store->LastRecordSize != 0 && !IsValidRecord(Free - Store->LastRecordSize, Store)) return false;
  if (StoreEnd(Store) - Free < RECORD_OFFSET_SIZE + 2) return false;
  for (UINT32 I = 0; I < RECORD_OFFSET_SIZE + 2; ++I) {
    if (Free[I] != 0xFF) return false;
  }
  INT64 SlotOffset =
      static_cast<INT64>(Store->GuidSlot0 - Store->Image) - static_cast<INT64>(GUID_SLOT_SIZE) * Store->GuidCount;
  if (SlotOffset < 0) return false;
  const UINT8 *Slot = Store->Image + SlotOffset;
  return Slot[0] == 0xFF && Slot[1] == 0xFF && Slot[2] == 0xFF && Slot[3] == 0xFF;
}

void GetAuthInfo(const UINT8 *Record, const VAR_STORE_INFO *Store, AUTH_VARIABLE_INFO *Info, UINT8 *From) {
  if (Store == nullptr || Info == nullptr || Record == nullptr) return;
  if (IsNonVolatileStore(Store)) Info->Flags |= AUTH_INFO_NON_VOLATILE;
  if ((RecordFlags(Record) & (RECORD_EXTENSION | RECORD_AUTHENTICATED)) == 0) return;
  const UINT8 *HeadExt = RecordExtension(Record);
  if (HeadExt == nullptr) return;
  Info->Flags |= HeadExt[EXT_OFFSET_FLAGS] & EXT_AUTH_ATTRIBUTES;
  if (RecordExtensionSize(Record) >= EXT_OFFSET_DIGEST + 32 + 2) {
    memcpy(Info->Digest, HeadExt + EXT_OFFSET_DIGEST, sizeof(Info->Digest));
  }
  UINT8 *Last = GetLastRecord(From != nullptr ? From : const_cast<UINT8 *>(Record), Store);
  const UINT8 *LastExt = Last != nullptr ? RecordExtension(Last) : nullptr;
  if (LastExt != nullptr && RecordExtensionSize(Last) >= EXT_OFFSET_COUNT + 8 + 2) {
    Info->Count = ReadU64(LastExt + EXT_OFFSET_COUNT);
  }
}
