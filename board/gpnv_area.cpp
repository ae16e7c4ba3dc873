#include "board/gpnv_area.h"

#include <string.h>

#include "board/board_data_hooks.h"
#include "board/gpnv_format.h"
#include "flash/flash_identify.h"
#include "flash/flash_part_ops.h"
#include "flash/spi_controller_access.h"
#include "flash/spi_flash_state.h"
#include "persistence/flash_store_interface.h"
#include "platform/board_hardware.h"
#include "platform/platform_services.h"
#include "services/nested_request.h"
#include "store/le_bytes.h"

namespace {

constexpr UINT32 kBlock = 0x1000;
const EFI_GUID kGarbageGuid = GPNV_GARBAGE_GUID_INIT;
constexpr CHAR16 kGarbageName[] = u"VelkGpnvGarbage";

// Reads flash at a processor address of the area through the library's view of the window.
BOOLEAN ReadArea(UINT64 Address, VOID *Buffer, UINT32 Length) {
  if (gSpiFlash.Ops == nullptr) IdentifyFlashPart(gSpiFlash.FlashBase);
  if (gSpiFlash.Ops == nullptr) return false;
  gSpiFlash.Ops->PartRead(Address, Buffer, &Length, true);
  return true;
}

// The record at Position: true with its Length and State when it is a whole record inside the
// area. A Length below the header would make a walk stand still, and a record reaching past the
// area cannot be one; both end a walk as if the area were full.
struct RECORD_AT {
  BOOLEAN IsRecord;   // the signature is there
  BOOLEAN Usable;     // and Length keeps it inside the area
  UINT16 Length;
  UINT8 State;
};

RECORD_AT RecordAt(UINT64 Position, UINT64 End) {
  RECORD_AT R = {false, false, 0, 0};
  UINT8 Header[GPNV_HEADER_SIZE];
  if (Position + GPNV_HEADER_SIZE > End || !ReadArea(Position, Header, sizeof Header)) return R;
  if (ReadU32(Header) != GPNV_SIGNATURE) return R;
  R.IsRecord = true;
  R.Length = ReadU16(Header + GPNV_LENGTH_OFFSET);
  R.State = Header[GPNV_STATE_OFFSET];
  R.Usable = R.Length >= GPNV_HEADER_SIZE && Position + R.Length <= End;
  return R;
}

// Whether Length bytes at Address hold Expected (all erased when it is null), read through the
// library's view of the window.
BOOLEAN Matches(UINT64 Address, const VOID *Expected, UINT64 Length) {
  if (gSpiFlash.Ops == nullptr) IdentifyFlashPart(gSpiFlash.FlashBase);
  return gSpiFlash.Ops != nullptr && VerifyRange(Address, Expected, static_cast<UINT32>(Length), true, true);
}

// The free position after the records from Base; End when a walk cannot go on (the area counts
// as full). So does an area whose bytes after the last record are not all erased (a header cut
// while its signature was being programmed): a record appended over them would read back as
// something else, and the compaction that a full area gets erases them.
UINT64 ScanFree(UINT64 Base, UINT64 End) {
  UINT64 Position = Base;
  for (;;) {
    const RECORD_AT R = RecordAt(Position, End);
    if (!R.IsRecord) return Position < End && Matches(Position, nullptr, End - Position) ? Position : End;
    if (!R.Usable) return End;
    Position += R.Length;
  }
}

BOOLEAN NameMatches(UINT64 Record, UINT16 Length, const CHAR16 *Name) {
  UINT8 Byte = 0;
  for (UINT64 I = 0; GPNV_NAME_OFFSET + I < Length; ++I) {
    if (!ReadArea(Record + GPNV_NAME_OFFSET + I, &Byte, 1) || static_cast<CHAR16>(Byte) != Name[I]) return false;
    if (Name[I] == 0) return true;
  }
  return false;
}

// Whether the record of Name (NameLength characters with the terminator) at Record holds exactly
// the Size bytes of Data.
BOOLEAN RecordHolds(UINT64 Record, UINT64 NameLength, const VOID *Data, UINT64 Size) {
  const UINT16 Length = RecordAt(Record, gGpnv.Area->Base + gGpnv.Area->Size).Length;
  return Length == GPNV_NAME_OFFSET + NameLength + Size && Matches(Record + GPNV_NAME_OFFSET + NameLength, Data, Size);
}

// Programs a record's State from live to dead, inside its own update bracket.
BOOLEAN MarkDead(UINT64 Record) {
  const UINT8 Dead = GPNV_STATE_DEAD;
  FlashBeginUpdate();
  const BOOLEAN Done = FlashProgram(Record + GPNV_STATE_OFFSET, &Dead, 1, true);
  FlashEndUpdate();
  return Done;
}

// Copies the live records into Buffer back to back; returns the bytes used.
UINT64 CollectLive(const GPNV_AREA &Area, UINT8 *Buffer) {
  const UINT64 End = Area.Base + Area.Size;
  UINT64 Used = 0;
  for (UINT64 Position = Area.Base;;) {
    const RECORD_AT R = RecordAt(Position, End);
    if (!R.IsRecord || !R.Usable) return Used;
    if (R.State == GPNV_STATE_LIVE && !ReadArea(Position, Buffer + Used, R.Length)) return Used;
    if (R.State == GPNV_STATE_LIVE) Used += R.Length;
    Position += R.Length;
  }
}

VOID SetMarker(BOOLEAN On) {
  UINT8 Value[4];
  WriteU32(Value, GPNV_GARBAGE_VALUE);
  NestedSetVariable(kGarbageName, &kGarbageGuid, GPNV_GARBAGE_ATTRIBUTES, On ? sizeof Value : 0, On ? Value : nullptr);
}

// The marker is the variable with its four bytes (or more); a shorter one is not taken for it.
BOOLEAN MarkerStored() {
  UINT8 Value[4] = {0, 0, 0, 0};
  UINT64 Size = sizeof Value;
  const EFI_STATUS Status = NestedGetVariable(kGarbageName, &kGarbageGuid, nullptr, &Size, Value);
  return Status == EFI_BUFFER_TOO_SMALL || (Status == EFI_SUCCESS && Size == sizeof Value);
}

// Rewrites the area with its live records only, with the collection marker set while the area is
// erased and not yet written again. The records are gathered in the buffer allocated at start-up:
// a compaction is also needed at runtime, when no pool can be allocated.
VOID Compact(GPNV_AREA &Area) {
  if (gGpnv.Buffer == nullptr) return;  // nothing is erased
  UINT8 *Buffer = gGpnv.Buffer;
  memset(Buffer, 0xFF, static_cast<size_t>(GPNV_AREA_SIZE));
  const UINT64 Used = CollectLive(Area, Buffer);

  // A marker already stored belongs to an earlier compaction that did not finish: the records it
  // lost are not among those gathered here, so the marker stays for the start-up that mirrors
  // the stored variables again.
  const BOOLEAN Unfinished = MarkerStored();
  SetMarker(true);
  FlashBeginUpdate();
  BOOLEAN Done = true;
  const UINT64 First = Area.Base / kBlock * kBlock;
  for (UINT64 I = 0; I < Area.Size / kBlock && Done; ++I) Done = FlashEraseBlock(First + I * kBlock);
  if (Done && Used != 0) Done = FlashProgram(Area.Base, Buffer, static_cast<UINT32>(Used), true);
  FlashEndUpdate();
  if (Done && !Unfinished) SetMarker(false);

  // Free is where a walk from the base ends, or the end of the area when none can go on (the
  // records fill it, or erases stopped part-way and left records behind erased blocks): a value
  // must never go where the search does not reach.
  Area.Size = GPNV_AREA_SIZE;
  Area.Free = ScanFree(Area.Base, Area.Base + Area.Size);
}

// The area record is runtime pool memory and moves; the flash addresses in it stay physical, as
// the flash library translates them, while the search base is converted.
VOID EFIAPI ConvertSearchBase(EFI_EVENT, VOID *) {
  if (gRT == nullptr || gRT->ConvertPointer == nullptr) return;
  if (gGpnv.Area != nullptr) gRT->ConvertPointer(0, static_cast<VOID **>(static_cast<VOID *>(&gGpnv.Area)));
  if (gGpnv.Buffer != nullptr) gRT->ConvertPointer(0, static_cast<VOID **>(static_cast<VOID *>(&gGpnv.Buffer)));
  if (gGpnv.SearchBase != 0) gRT->ConvertPointer(0, static_cast<VOID **>(static_cast<VOID *>(&gGpnv.SearchBase)));
}

BOOLEAN Overlaps(UINT64 Start, UINT64 Size, UINT64 OtherStart, UINT64 OtherSize) {
  return OtherStart != 0 && Start < OtherStart + OtherSize && OtherStart < Start + Size;
}

// Whether the area may be written: the identified part shows it through the window below 4 GiB at
// Base itself (a smaller part would alias it onto other flash) and it shares no byte with the
// NVRAM areas of the variable store.
BOOLEAN AreaUsable(const GPNV_AREA &Area) {
  if (gSpiFlash.Ops == nullptr) IdentifyFlashPart(gSpiFlash.FlashBase);
  if (gSpiFlash.Ops == nullptr) return false;
  const UINT32 Offset = ToFlashOffset(Area.Base);
  UINT64 Shown = 0;
  if (!MapToMemory(Offset, &Shown) || Shown != Area.Base || Offset + Area.Size > gSpiFlash.FlashSize) return false;
  const FLASH_STORE_INTERFACE &Store = gFlashStoreInterface;
  return !Overlaps(Area.Base, Area.Size, Store.ActiveArea, Store.AreaSize) &&
         !Overlaps(Area.Base, Area.Size, Store.BackupArea, Store.AreaSize);
}

UINT64 NameLengthOf(const CHAR16 *Name) {
  UINT64 N = 0;
  while (Name[N] != 0) ++N;
  return N + 1;
}

// Appends one record at Free. The State byte is programmed last: a record whose write was cut
// keeps State erased (or torn, neither 1 nor 0), so no search takes its unfinished data for a
// value and the compaction drops it. *Live tells whether every byte went in and the record is in
// force (the flash library reads back every program); programming failures are not reported
// otherwise.
EFI_STATUS AppendRecord(UINT64 NameLength, const CHAR16 *Name, UINT64 DataSize, const VOID *Data, BOOLEAN *Live) {
  if (Live != nullptr) *Live = false;
  if (DataSize == 0) return EFI_UNSUPPORTED;
  GPNV_AREA *Area = gGpnv.Area;
  const UINT64 Length = GPNV_HEADER_SIZE + NameLength + DataSize;
  if (Area == nullptr || Length > 0xFFFF || Area->Free + Length > Area->Base + Area->Size) return EFI_OUT_OF_RESOURCES;

  UINT8 Header[GPNV_STATE_OFFSET];
  WriteU32(Header, GPNV_SIGNATURE);
  WriteU16(Header + GPNV_LENGTH_OFFSET, static_cast<UINT16>(Length));
  const UINT64 At = Area->Free;
  FlashBeginUpdate();
  BOOLEAN Done = FlashProgram(At, Header, sizeof Header, true);
  for (UINT64 I = 0; I + 1 < NameLength && Done; ++I) {
    const UINT8 Byte = static_cast<UINT8>(Name[I]);
    Done = FlashProgram(At + GPNV_NAME_OFFSET + I, &Byte, 1, true);
  }
  const UINT8 Nul = 0;
  if (Done) Done = FlashProgram(At + GPNV_NAME_OFFSET + NameLength - 1, &Nul, 1, true);
  if (Done) Done = FlashProgram(At + GPNV_NAME_OFFSET + NameLength, Data, static_cast<UINT32>(DataSize), true);
  const UINT8 State = GPNV_STATE_LIVE;
  if (Done) Done = FlashProgram(At + GPNV_STATE_OFFSET, &State, 1, true);
  // After a failed step the next record goes where a walk from here ends: after this one when its
  // header went in, here when nothing did, and nowhere (the area counts as full, and the next
  // write compacts it) when bytes went in that no walk passes.
  Area->Free = Done ? At + Length : ScanFree(At, Area->Base + Area->Size);
  FlashEndUpdate();
  if (Live != nullptr) *Live = Done;
  return EFI_SUCCESS;
}

// Marks dead every live record of Name before Limit. A cut between an append and the marking
// leaves two live records, of which the search finds the older; marking only that one at the next
// change would leave the cut's record in force instead of the new value.
VOID MarkEarlierDead(const CHAR16 *Name, UINT64 Limit) {
  // Each pass must find a later record: one whose State did not change ends the loop.
  UINT64 Previous = 0;
  for (UINT64 Record = GpnvFindRecord(gGpnv.SearchBase, Name); Record != 0 && Record < Limit && Record > Previous;
       Record = GpnvFindRecord(gGpnv.SearchBase, Name)) {
    if (!MarkDead(Record)) return;
    Previous = Record;
  }
}

EFI_STATUS MirrorOnce(const CHAR16 *Name, UINT64 DataSize, const VOID *Data) {
  const UINT64 NameLength = NameLengthOf(Name);
  const UINT64 Record = GpnvFindRecord(gGpnv.SearchBase, Name);
  if (Record == 0) return AppendRecord(NameLength, Name, DataSize, Data, nullptr);
  if (DataSize == 0) {
    MarkEarlierDead(Name, ~0ull);
    return EFI_SUCCESS;
  }
  if (RecordHolds(Record, NameLength, Data, DataSize)) return EFI_SUCCESS;
  // The new value first: until the old record is marked dead both are live, and the search
  // finds the older one, so a cut in between leaves the old value in force. A new record that
  // did not go in whole never became live, and the old one stays in force.
  const UINT64 At = gGpnv.Area->Free;
  BOOLEAN Live = false;
  const EFI_STATUS Status = AppendRecord(NameLength, Name, DataSize, Data, &Live);
  if (Live) MarkEarlierDead(Name, At);
  return Status;
}

// The stored value of a protected variable in pool memory (to be freed by the caller); false when
// it is not stored or cannot be read.
BOOLEAN StoredValue(const CHAR16 *Name, const EFI_GUID *Guid, VOID **Value, UINT64 *Size) {
  *Value = nullptr;
  *Size = 0;
  if (NestedGetVariable(Name, Guid, nullptr, Size, nullptr) != EFI_BUFFER_TOO_SMALL || *Size == 0) return false;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, static_cast<UINTN>(*Size), Value)) || *Value == nullptr) {
    return false;
  }
  if (NestedGetVariable(Name, Guid, nullptr, Size, *Value) == EFI_SUCCESS) return true;
  gBS->FreePool(*Value);
  *Value = nullptr;
  return false;
}

// Mirrors every stored protected variable once more; true when the area then holds each of them.
BOOLEAN MirrorStoredVariables() {
  BOOLEAN InStep = true;
  const EFI_GUID *Guid = nullptr;
  for (UINTN I = 0; const CHAR16 *Name = BoardProtectedVariable(I, &Guid); ++I) {
    VOID *Value = nullptr;
    UINT64 Size = 0;
    if (!StoredValue(Name, Guid, &Value, &Size)) continue;
    GpnvMirrorVariable(Name, Guid, 0, Size, Value);
    const UINT64 Record = GpnvFindRecord(gGpnv.SearchBase, Name);
    if (Record == 0 || !RecordHolds(Record, NameLengthOf(Name), Value, Size)) InStep = false;
    gBS->FreePool(Value);
  }
  return InStep;
}

}  // namespace

VOID GpnvStartUp() {
  if (!gBoardHardware.SpiController || gGpnv.Area != nullptr || gBS == nullptr || gBS->AllocatePool == nullptr) return;
  VOID *Pool = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiRuntimeServicesData, sizeof(GPNV_AREA), &Pool)) || Pool == nullptr) return;
  GPNV_AREA *Area = static_cast<GPNV_AREA *>(Pool);
  Area->Base = GPNV_AREA_BASE;
  Area->Size = GPNV_AREA_SIZE;
  Area->Free = ScanFree(Area->Base, Area->Base + Area->Size);
  gGpnv.Area = Area;
  gGpnv.SearchBase = Area->Base;
  // The compaction's buffer; without it the area is never compacted.
  VOID *Buffer = nullptr;
  if (!EFI_ERROR(gBS->AllocatePool(EfiRuntimeServicesData, static_cast<UINTN>(GPNV_AREA_SIZE), &Buffer))) {
    gGpnv.Buffer = static_cast<UINT8 *>(Buffer);
  }
  if (gBS->CreateEvent != nullptr) {
    gBS->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_CALLBACK, ConvertSearchBase, nullptr,
                     &gGpnv.ConversionEvent);
  }
}

VOID GpnvRelease() {
  if (gGpnv.ConversionEvent != nullptr && gBS != nullptr && gBS->CloseEvent != nullptr) {
    gBS->CloseEvent(gGpnv.ConversionEvent);
  }
  gGpnv.ConversionEvent = nullptr;
  // Runtime pool outlives an image that is unloaded: it is given back.
  if (gBS != nullptr && gBS->FreePool != nullptr) {
    if (gGpnv.Buffer != nullptr) gBS->FreePool(gGpnv.Buffer);
    if (gGpnv.Area != nullptr) gBS->FreePool(gGpnv.Area);
  }
  gGpnv.Buffer = nullptr;
  gGpnv.Area = nullptr;
  gGpnv.SearchBase = 0;
}

UINT64 GpnvFindRecord(UINT64 Start, const CHAR16 *Name) {
  if (gGpnv.Area == nullptr || Name == nullptr) return 0;
  const UINT64 End = gGpnv.Area->Base + gGpnv.Area->Size;
  for (UINT64 Position = Start;;) {
    const RECORD_AT R = RecordAt(Position, End);
    if (!R.IsRecord || !R.Usable) return 0;
    if (R.State == GPNV_STATE_LIVE && NameMatches(Position, R.Length, Name)) return Position;
    Position += R.Length;
  }
}

EFI_STATUS GpnvWriteRecord(UINT64 NameLength, const CHAR16 *Name, UINT64 DataSize, const VOID *Data) {
  return AppendRecord(NameLength, Name, DataSize, Data, nullptr);
}

EFI_STATUS GpnvMirrorVariable(const CHAR16 *Name, const EFI_GUID *, UINT32, UINT64 DataSize, const VOID *Data) {
  if (gGpnv.Area == nullptr || Name == nullptr || (DataSize != 0 && Data == nullptr) || !AreaUsable(*gGpnv.Area)) {
    return EFI_SUCCESS;
  }
  // One compaction per request: a record that does not fit even then is not written.
  if (MirrorOnce(Name, DataSize, Data) == EFI_OUT_OF_RESOURCES) {
    Compact(*gGpnv.Area);
    MirrorOnce(Name, DataSize, Data);
  }
  return EFI_SUCCESS;
}

VOID GpnvRecoverCollection() {
  if (gGpnv.Area == nullptr || gBS == nullptr || gBS->AllocatePool == nullptr || !AreaUsable(*gGpnv.Area) ||
      !MarkerStored()) {
    return;
  }
  // An earlier boot set the marker and did not finish the compaction: the area may be empty,
  // partly written or end in a torn record, and the records are in the variable store. They are
  // mirrored again, and the marker goes only once the area holds every one of them.
  if (MirrorStoredVariables()) SetMarker(false);
}
