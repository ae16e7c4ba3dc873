#include "persistence/flash_store_interface.h"

#include <string.h>

#include "persistence/area_header.h"
#include "persistence/scratch_pool.h"
#include "platform/driver_flags.h"
#include "platform/platform_services.h"
#include "platform/status_code.h"
#include "store/le_bytes.h"

namespace {

FLASH_STORE_INTERFACE *Self(VAR_STORE_INTERFACE *This) { return reinterpret_cast<FLASH_STORE_INTERFACE *>(This); }

UINT64 AddressOf(const VOID *P) { return static_cast<UINT64>(reinterpret_cast<UINTN>(P)); }
UINT8 *PointerAt(UINT64 Address) { return reinterpret_cast<UINT8 *>(static_cast<UINTN>(Address)); }

void SetDelta(FLASH_STORE_INTERFACE *F, const UINT8 *Image) { F->Delta = F->ActiveArea - AddressOf(Image); }

void ExchangeAreas(FLASH_STORE_INTERFACE *F, const UINT8 *Image) {
  UINT64 Old = F->ActiveArea;
  F->ActiveArea = F->BackupArea;
  F->BackupArea = Old;
  SetDelta(F, Image);
}

void ReportFlashFailureWhileBooting() {
  if (!gFlags.BootServicesEnded) ReportFlashFailure();
}

// EnableWrites; a failure is reported while boot services are available.
bool EnableFlashWrites(FLASH_ACCESS_PROTOCOL *Flash) {
  if (!EFI_ERROR(Flash->EnableWrites())) return true;
  ReportFlashFailureWhileBooting();
  return false;
}

// The header end of the image, judged within the area size when it is known.
UINT32 ImageHeaderEnd(const FLASH_STORE_INTERFACE *F, const UINT8 *Image) {
  return F->AreaSize != 0 ? GetAreaHeaderEndWithin(Image, F->AreaSize) : GetAreaHeaderEnd(Image);
}

// True when every byte of the range is 0xFF: eight bytes at a time while the address is 8-aligned
// and at least eight bytes remain, single bytes otherwise (before the first aligned address and
// after the last whole word). The answer is the same as a byte-by-byte scan; only the unaligned head is faster.
bool IsErased(const UINT8 *Address, UINT64 Size) {
  while (Size != 0 && (AddressOf(Address) & 7u) != 0) {
    if (*Address != 0xFF) return false;
    ++Address;
    --Size;
  }
  while (Size >= 8) {
    UINT64 Word;
    memcpy(&Word, Address, sizeof(Word));
    if (Word != ~static_cast<UINT64>(0)) return false;
    Address += 8;
    Size -= 8;
  }
  while (Size != 0) {
    if (*Address != 0xFF) return false;
    ++Address;
    --Size;
  }
  return true;
}

// After a failed erase of the image range [Address, Address + Size): reads flash back into the
// image so that memory shows what flash now holds. The protocol may have erased the whole 4 KiB
// pages the range touches, and EraseFlashRange may have failed to program their outside bytes
// back, so the read covers those pages as far as they lie inside the area (which needs the area
// size; without it only the range itself is read).
void ReloadAfterFailedErase(FLASH_STORE_INTERFACE *F, UINT8 *Address, UINT64 Size) {
  UINT64 Lo = AddressOf(Address) + F->Delta;
  UINT64 Hi = Lo + Size;
  UINT64 AreaLo = F->ActiveArea;
  UINT64 AreaHi = F->ActiveArea + F->AreaSize;
  if (F->AreaSize != 0 && Lo >= AreaLo && Hi <= AreaHi) {
    UINT64 PageLo = Lo - Lo % FLASH_PAGE_SIZE;
    UINT64 PageHi = Hi + (FLASH_PAGE_SIZE - 1 - (Hi - 1) % FLASH_PAGE_SIZE);
    Lo = PageLo > AreaLo ? PageLo : AreaLo;
    Hi = PageHi < AreaHi ? PageHi : AreaHi;
  }
  F->Flash->Read(Lo, Hi - Lo, PointerAt(Lo - F->Delta));
}

// After a failed step of BeginRewrite: the whole image is read from the area it now belongs to.
// The image may have changed ahead of flash (a rebuilt header, a state byte) and the area may be
// erased beyond the range that failed, so only a read of the whole area makes memory and flash
// byte-identical again. The status of the read is not looked at. (Two failures keep the image
// instead; see FlashBeginRewrite.)
EFI_STATUS FailRewrite(FLASH_STORE_INTERFACE *F, UINT8 *Image, UINT64 Size) {
  F->Flash->Read(F->ActiveArea, Size, Image);
  return EFI_DEVICE_ERROR;
}

// After a failed step of BeginRewrite once the areas were exchanged: the rewrite is given up
// here, so that the failure leaves the store as a boot would find it. The areas get their roles
// back and the image is read from the area still in use, which the failed step did not touch.
// Reading the new area instead would put its stale or partly erased records into memory, where
// a resynchronisation would merge them into the store; and a retried rewrite would exchange the
// areas once more and erase the area in use.
EFI_STATUS AbandonRewrite(FLASH_STORE_INTERFACE *F, UINT8 *Image, UINT64 Size) {
  ExchangeAreas(F, Image);
  return FailRewrite(F, Image, Size);
}

// The logical state of an area from its LoadArea probe (AREA_PROBE_SIZE bytes at Probe). The
// header fields are read from the probe (none lies at or past byte 232) and must fit an area of
// AreaSize bytes; the state byte is taken from the probe, or read from flash when the header is
// so long that it lies past the probe.
EFI_STATUS ProbeAreaState(FLASH_ACCESS_PROTOCOL *Flash, UINT64 AreaAddress, const UINT8 *Probe, UINT64 AreaSize,
                          UINT8 *State) {
  *State = AREA_STATE_NONE;
  UINT32 H = GetAreaHeaderEndWithin(Probe, AreaSize);
  if (H == 0) return EFI_SUCCESS;
  UINT8 Stored;
  if (H + FFS_STATE_OFFSET < AREA_PROBE_SIZE) {
    Stored = Probe[H + FFS_STATE_OFFSET];
  } else {
    EFI_STATUS Status = Flash->Read(AreaAddress + H + FFS_STATE_OFFSET, 1, &Stored);
    if (EFI_ERROR(Status)) return Status;
  }
  if (Stored != 0xFF) *State = static_cast<UINT8>(~Stored);
  return EFI_SUCCESS;
}

// Whether the area's FvLength differs from Size only in bytes that read 0xFF: what an erase of
// the header's page (which runs upward from the page start) or a program of the header that a
// reset stopped part-way leaves behind, while the signature and the state byte may still be
// there. Such an area holds a rewrite in place that never finished; an area of another length
// differs in bytes that are not 0xFF and is not taken for one.
bool FvLengthLeftUnfinished(const UINT8 *Image, UINT64 Size) {
  const UINT8 *Length = Image + FV_OFFSET_LENGTH;
  bool Differs = false;
  for (UINT32 I = 0; I < 8; ++I) {
    const UINT8 Expected = static_cast<UINT8>(Size >> (8 * I));
    if (Length[I] == Expected) continue;
    if (Length[I] != 0xFF) return false;
    Differs = true;
  }
  return Differs;
}

// ---- The nine operations ----

bool FlashBeginWrite(VAR_STORE_INTERFACE *This, UINT8 *, UINT64) { return EnableFlashWrites(Self(This)->Flash); }

bool FlashEndWrite(VAR_STORE_INTERFACE *This, UINT8 *, UINT64) {
  Self(This)->Flash->DisableWrites();
  return true;
}

bool FlashEraseRange(VAR_STORE_INTERFACE *This, UINT8 *Address, UINT64 Size) {
  FLASH_STORE_INTERFACE *F = Self(This);
  if (Size == 0) return true;
  if (IsErased(Address, Size)) return true;
  bool Ok = EraseFlashRange(F->Flash, AddressOf(Address) + F->Delta, Size);
  if (F->Delta == 0) return Ok;  // the image is the flash itself
  if (Ok) {
    memset(Address, 0xFF, Size);
    return true;
  }
  ReloadAfterFailedErase(F, Address, Size);
  return false;
}

// Adds [Address, Address + Size) to the deferred range it lies closest to (or to a free one when
// it lies far from both): every changed byte is inside a range; bytes between writes that a
// range also covers are still erased in the image and in the new area, so programming them too
// changes nothing.
void AddPending(FLASH_STORE_INTERFACE *F, UINT8 *Address, UINT64 Size) {
  UINT8 *Lo = Address;
  UINT8 *Hi = Address + Size;
  INT32 Best = -1;
  UINT64 BestGap = 0;
  for (INT32 I = 0; I < 2; ++I) {
    if (F->PendingStart[I] == nullptr) continue;
    UINT64 Gap = Lo > F->PendingEnd[I] ? static_cast<UINT64>(Lo - F->PendingEnd[I])
                 : Hi < F->PendingStart[I] ? static_cast<UINT64>(F->PendingStart[I] - Hi) : 0;
    if (Best < 0 || Gap < BestGap) {
      Best = I;
      BestGap = Gap;
    }
  }
  INT32 Fresh = Best < 0 ? 0 : (BestGap > FLASH_PROGRAM_PAGE_SIZE && F->PendingStart[1 - Best] == nullptr) ? 1 - Best : -1;
  if (Fresh >= 0) {
    F->PendingStart[Fresh] = Lo;
    F->PendingEnd[Fresh] = Hi;
    return;
  }
  if (Lo < F->PendingStart[Best]) F->PendingStart[Best] = Lo;
  if (Hi > F->PendingEnd[Best]) F->PendingEnd[Best] = Hi;
}

// Programs the deferred ranges in runs that end at program-page boundaries of the flash. A
// failure reads the ranges back from flash into the image, so that the two stay identical.
bool ProgramPending(FLASH_STORE_INTERFACE *F) {
  bool Ok = true;
  bool Enabled = false;
  for (INT32 I = 0; I < 2 && Ok; ++I) {
    UINT8 *P = F->PendingStart[I];
    if (P == nullptr) continue;
    if (!Enabled) {
      Ok = Enabled = EnableFlashWrites(F->Flash);
      if (!Ok) break;
    }
    while (Ok && P < F->PendingEnd[I]) {
      UINT64 At = AddressOf(P) + F->Delta;
      UINT64 Run = FLASH_PROGRAM_PAGE_SIZE - At % FLASH_PROGRAM_PAGE_SIZE;
      if (Run > static_cast<UINT64>(F->PendingEnd[I] - P)) Run = static_cast<UINT64>(F->PendingEnd[I] - P);
      Ok = ProgramFlash(F->Flash, At, Run, P);
      P += Run;
    }
  }
  if (Enabled) F->Flash->DisableWrites();
  if (!Ok) {
    for (INT32 I = 0; I < 2; ++I) {
      if (F->PendingStart[I] == nullptr) continue;
      F->Flash->Read(AddressOf(F->PendingStart[I]) + F->Delta,
                     static_cast<UINT64>(F->PendingEnd[I] - F->PendingStart[I]), F->PendingStart[I]);
    }
  }
  F->PendingStart[0] = F->PendingStart[1] = F->PendingEnd[0] = F->PendingEnd[1] = nullptr;
  return Ok;
}

bool FlashWriteRange(VAR_STORE_INTERFACE *This, UINT8 *Address, UINT64 Size, const VOID *Source) {
  FLASH_STORE_INTERFACE *F = Self(This);
  if (Size == 0) return true;
  if (F->Deferring) {
    memmove(Address, Source, Size);
    AddPending(F, Address, Size);
    return true;
  }
  bool Ok = ProgramFlash(F->Flash, AddressOf(Address) + F->Delta, Size, Source);
  if (F->Delta == 0) return Ok;  // the image is the flash itself: programming changed it already
  if (Ok) {
    memmove(Address, Source, Size);
    return true;
  }
  F->Flash->Read(AddressOf(Address) + F->Delta, Size, Address);
  return false;
}

EFI_STATUS FlashBeginRewrite(VAR_STORE_INTERFACE *This, UINT8 *Image, UINT64 Size) {
  FLASH_STORE_INTERFACE *F = Self(This);
  FLASH_ACCESS_PROTOCOL *Flash = F->Flash;
  ReportRewriteProgress();
  bool Ok = EnsureAreaHeader(Image, Size, true);
  UINT32 H = GetAreaHeaderEndWithin(Image, Size);
  if (H == 0) return EFI_UNSUPPORTED;
  UINT64 HL = H + FFS_FILE_HEADER_SIZE;
  F->AreaSize = Size;

  if (F->BackupArea != 0) {
    if (!Ok) {
      // The header was just rebuilt: the main area gets it first, so that it stays a valid
      // (empty) area whatever happens to the rewrite.
      if (!EnableFlashWrites(Flash)) return FailRewrite(F, Image, Size);
      if (!EraseFlashRange(Flash, F->ActiveArea, Size)) {
        Flash->DisableWrites();
        return FailRewrite(F, Image, Size);
      }
      bool Programmed = ProgramFlash(Flash, F->ActiveArea, HL, Image);
      Flash->DisableWrites();
      if (!Programmed) return FailRewrite(F, Image, Size);
    }
    ExchangeAreas(F, Image);
    Image[H + FFS_STATE_OFFSET] = static_cast<UINT8>(~AREA_STATE_REBUILDING);
  } else if (!IsAreaStateValid(GetAreaStateWithin(Image, Size))) {
    // Rewritten in place, the one area would keep a state that is not valid
    // (e.g. 0xFF after a reset inside the header of an earlier in-place rewrite, whose FV header
    // fields were already programmed). CheckArea would then refuse every later write and each
    // refusal rebuild the area again; the rewritten area is the area in use, so it says so.
    Image[H + FFS_STATE_OFFSET] = static_cast<UINT8>(~AREA_STATE_IN_USE);
  }

  if (!EnableFlashWrites(Flash)) {
    // In place, flash is untouched and the read only undoes a header repair made in memory.
    return F->BackupArea != 0 ? AbandonRewrite(F, Image, Size) : FailRewrite(F, Image, Size);
  }
  if (!EraseFlashRange(Flash, F->ActiveArea, Size)) {
    Flash->DisableWrites();
    return F->BackupArea != 0 ? AbandonRewrite(F, Image, Size) : FailRewrite(F, Image, Size);
  }
  bool Programmed = ProgramFlash(Flash, F->ActiveArea, HL, Image);
  Flash->DisableWrites();
  if (!Programmed) {
    // In place, the area is erased and the image is the only copy of the records: as in the
    // Part, only the header range is read back, so that CheckArea sees the damage and
    // SyncStoreWithFlash writes the records back from memory. With a backup area the old area
    // keeps them, and the rewrite is given up.
    if (F->BackupArea == 0) {
      Flash->Read(F->ActiveArea, HL, Image);
      return EFI_DEVICE_ERROR;
    }
    return AbandonRewrite(F, Image, Size);
  }
  memset(Image + HL, 0xFF, Size - HL);
  // With a backup area the new area counts for nothing until EndRewrite marks it, so the records
  // may wait for EndRewrite (when the image is a copy of flash, not flash itself). In place, the
  // area is in use at once and every record keeps its signature-last order.
  F->Deferring = F->Delta != 0 && F->BackupArea != 0;
  F->PendingStart[0] = F->PendingStart[1] = F->PendingEnd[0] = F->PendingEnd[1] = nullptr;
  return EFI_SUCCESS;
}

EFI_STATUS FlashEndRewrite(VAR_STORE_INTERFACE *This, bool Failed, UINT8 *Image) {
  FLASH_STORE_INTERFACE *F = Self(This);
  if (F->Deferring) {
    F->Deferring = false;
    // A new area that is given up keeps nothing; the next rewrite erases it again.
    if (!Failed) {
      if (!ProgramPending(F)) return EFI_DEVICE_ERROR;
    } else {
      F->PendingStart[0] = F->PendingStart[1] = F->PendingEnd[0] = F->PendingEnd[1] = nullptr;
    }
  }
  if (F->BackupArea == 0) return EFI_SUCCESS;
  if (Failed) {
    ExchangeAreas(F, Image);
    return EFI_SUCCESS;
  }

  // Mark the superseded area deleted (0xE0).
  UINT8 *State = Image;
  UINT8 Value = EFI_FILE_MARKED_FOR_UPDATE | EFI_FILE_DELETED | EFI_FILE_DATA_VALID;
  EFI_STATUS Status = GetStateUpdate(&State, &Value);
  if (EFI_ERROR(Status)) return Status;
  if (!EnableFlashWrites(F->Flash)) return EFI_DEVICE_ERROR;
  bool Ok = ProgramFlash(F->Flash, AddressOf(State) - AddressOf(Image) + F->BackupArea, 1, &Value);
  F->Flash->DisableWrites();
  if (!Ok) return EFI_DEVICE_ERROR;

  // Mark the new area in use (0xF0), through the interface: flash first, then the image.
  State = Image;
  Value = EFI_FILE_MARKED_FOR_UPDATE | EFI_FILE_DATA_VALID;
  Status = GetStateUpdate(&State, &Value);
  if (EFI_ERROR(Status)) return Status;
  if (!This->BeginWrite(This, State, 1)) return EFI_DEVICE_ERROR;
  Ok = This->WriteRange(This, State, 1, &Value);
  This->EndWrite(This, State, 1);
  return Ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS FlashConvertPointers(VAR_STORE_INTERFACE *This, UINT8 *NewImage) {
  FLASH_STORE_INTERFACE *F = Self(This);
  EFI_CONVERT_POINTER Convert = gRT->ConvertPointer;
  Convert(0, reinterpret_cast<VOID **>(&F->ActiveArea));
  F->Delta = F->ActiveArea - AddressOf(NewImage);
  if (F->BackupArea != 0) Convert(0, reinterpret_cast<VOID **>(&F->BackupArea));
  Convert(0, reinterpret_cast<VOID **>(&F->Flash));
  VAR_STORE_INTERFACE *Ops = &F->Interface;
  Convert(0, reinterpret_cast<VOID **>(&Ops->BeginWrite));
  Convert(0, reinterpret_cast<VOID **>(&Ops->EndWrite));
  Convert(0, reinterpret_cast<VOID **>(&Ops->EraseRange));
  Convert(0, reinterpret_cast<VOID **>(&Ops->WriteRange));
  Convert(0, reinterpret_cast<VOID **>(&Ops->BeginRewrite));
  Convert(0, reinterpret_cast<VOID **>(&Ops->EndRewrite));
  Convert(0, reinterpret_cast<VOID **>(&Ops->ConvertPointers));
  Convert(0, reinterpret_cast<VOID **>(&Ops->CheckArea));
  Convert(0, reinterpret_cast<VOID **>(&Ops->LoadArea));
  return EFI_SUCCESS;
}

EFI_STATUS FlashCheckArea(VAR_STORE_INTERFACE *This, UINT8 *Image) {
  FLASH_STORE_INTERFACE *F = Self(This);
  UINT32 H = ImageHeaderEnd(F, Image);
  if (H == 0) return EFI_INVALID_PARAMETER;
  UINT8 S = F->AreaSize != 0 ? GetAreaStateWithin(Image, F->AreaSize) : GetAreaState(Image);
  if ((S & EFI_FILE_DATA_VALID) == 0) return EFI_INVALID_PARAMETER;
  UINT32 StateOffset = H + FFS_STATE_OFFSET;
  UINT8 SA = ReadFlashAreaState(F->Flash, F->ActiveArea, StateOffset);
  UINT8 SB = F->BackupArea != 0 ? ReadFlashAreaState(F->Flash, F->BackupArea, StateOffset) : AREA_STATE_NONE;
  if (SA == S && (SB == AREA_STATE_NONE || PreferArea(SA, SB, nullptr))) return EFI_SUCCESS;
  if (SA == AREA_STATE_NOT_ADOPTED) return EFI_MEDIA_CHANGED;
  if (F->BackupArea == 0) return EFI_VOLUME_CORRUPTED;
  return SB == AREA_STATE_NOT_ADOPTED ? EFI_MEDIA_CHANGED : EFI_VOLUME_CORRUPTED;
}

EFI_STATUS FlashLoadArea(VAR_STORE_INTERFACE *This, UINT8 *Image, UINT64 Size, bool ReadOnly,
                         UINT32 *FirstRecordOffset) {
  FLASH_STORE_INTERFACE *F = Self(This);
  FLASH_ACCESS_PROTOCOL *Flash = F->Flash;

  // 1-2. Probe the headers and states of both areas.
  if (Size < AREA_PROBE_SIZE) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = Flash->Read(F->ActiveArea, AREA_PROBE_SIZE, Image);
  if (EFI_ERROR(Status)) return Status;
  UINT8 SA;
  UINT8 SB = AREA_STATE_NONE;
  if (F->BackupArea != 0) {
    if (Size < 2 * AREA_PROBE_SIZE) return EFI_OUT_OF_RESOURCES;
    Status = Flash->Read(F->BackupArea, AREA_PROBE_SIZE, Image + AREA_PROBE_SIZE);
    if (EFI_ERROR(Status)) return Status;
    Status = ProbeAreaState(Flash, F->ActiveArea, Image, Size, &SA);
    if (EFI_ERROR(Status)) return Status;
    Status = ProbeAreaState(Flash, F->BackupArea, Image + AREA_PROBE_SIZE, Size, &SB);
    if (EFI_ERROR(Status)) return Status;
  } else {
    Status = ProbeAreaState(Flash, F->ActiveArea, Image, Size, &SA);
    if (EFI_ERROR(Status)) return Status;
  }

  // 3. Choose the area.
  bool BValid = false;
  bool Use = PreferArea(SA, SB, &BValid);
  if (!Use && BValid) {
    UINT64 Old = F->ActiveArea;
    F->ActiveArea = F->BackupArea;
    F->BackupArea = Old;
    Use = true;
  }

  // 4. Read it.
  SetDelta(F, Image);
  F->AreaSize = Size;
  Status = Flash->Read(F->ActiveArea, Size, Image);
  if (EFI_ERROR(Status)) return Status;

  // An area left by a rewrite in place that a reset interrupted in its erase or header program
  // is not usable: its records are gone with the rewrite, and judged by its FvLength alone it
  // would stop every later boot. It is rebuilt like an area that is not valid.
  if (Use && FvLengthLeftUnfinished(Image, Size)) Use = false;

  // 5. Neither area valid: rebuild it empty, unless writes are disabled.
  if (!Use) {
    if (ReadOnly) {
      Status = EFI_VOLUME_CORRUPTED;
    } else {
      // A failed BeginRewrite has given the rewrite up itself (the areas keep their roles and the
      // image shows the area in use); only a rewrite that began is ended.
      EFI_STATUS R = This->BeginRewrite(This, Image, Size);
      EFI_STATUS E = EFI_ERROR(R) ? R : This->EndRewrite(This, false, Image);
      Status = !EFI_ERROR(E) ? EFI_WARN_WRITE_FAILURE : EFI_DEVICE_ERROR;
    }
  } else {
    Status = EFI_SUCCESS;
  }

  // 6. The area must be as large as the image. Only a usable (or rebuilt) area is judged: an area
  // found unusable keeps EFI_VOLUME_CORRUPTED, as for erased areas.
  if (!EFI_ERROR(Status) && ReadU64(Image + FV_OFFSET_LENGTH) != Size) Status = EFI_INVALID_PARAMETER;

  // 7. Adopt an image that someone else wrote.
  if (!ReadOnly && !EFI_ERROR(Status) && GetAreaStateWithin(Image, Size) == AREA_STATE_NOT_ADOPTED) {
    UINT8 *State = Image;
    UINT8 Value = EFI_FILE_MARKED_FOR_UPDATE;
    EFI_STATUS Update = GetStateUpdate(&State, &Value);
    if (EFI_ERROR(Update)) return Update;
    if (!This->BeginWrite(This, State, 1)) return EFI_DEVICE_ERROR;
    bool Ok = This->WriteRange(This, State, 1, &Value);
    This->EndWrite(This, State, 1);
    if (!Ok) return EFI_DEVICE_ERROR;
    Status = EFI_WARN_STALE_DATA;
  }

  // 8. Where the records begin.
  if (FirstRecordOffset != nullptr) {
    UINT32 H = GetAreaHeaderEndWithin(Image, Size);
    *FirstRecordOffset = H != 0 ? H + FFS_FILE_HEADER_SIZE : 0;
  }
  return Status;
}

}  // namespace

bool ProgramFlash(FLASH_ACCESS_PROTOCOL *Flash, UINT64 Address, UINT64 Size, const VOID *Source) {
  if (Size == 0) return true;
  if (!EFI_ERROR(Flash->Write(Address, Size, const_cast<VOID *>(Source)))) return true;
  ReportFlashFailureWhileBooting();
  return false;
}

bool EraseFlashRange(FLASH_ACCESS_PROTOCOL *Flash, UINT64 Address, UINT64 Size) {
  if (Size == 0) return true;
  UINT64 Head = Address % FLASH_PAGE_SIZE;
  UINT64 Tail = FLASH_PAGE_SIZE - 1 - (Address + Size - 1) % FLASH_PAGE_SIZE;
  UINT8 *Saved = nullptr;
  if (Head + Tail > 0) {
    // Nothing is erased yet when these steps fail; they return without a report.
    Saved = static_cast<UINT8 *>(TakeScratch(Head + Tail));
    if (Saved == nullptr) return false;
    bool Read = (Head == 0 || !EFI_ERROR(Flash->Read(Address - Head, Head, Saved))) &&
                (Tail == 0 || !EFI_ERROR(Flash->Read(Address + Size, Tail, Saved + Head)));
    if (!Read) {
      ReleaseScratch(Saved);
      return false;
    }
  }
  bool Ok = !EFI_ERROR(Flash->Erase(Address, Size));
  if (Ok && Head > 0) Ok = ProgramFlash(Flash, Address - Head, Head, Saved);
  if (Ok && Tail > 0) Ok = ProgramFlash(Flash, Address + Size, Tail, Saved + Head);
  if (Saved != nullptr) ReleaseScratch(Saved);
  if (!Ok) ReportFlashFailure();
  return Ok;
}

namespace {

// The initial constant value of the driver-wide object: the nine flash operations and zeros.
constexpr FLASH_STORE_INTERFACE kInitialFlashStore = {
    {FlashBeginWrite, FlashEndWrite, FlashEraseRange, FlashWriteRange, FlashBeginRewrite, FlashEndRewrite,
     FlashConvertPointers, FlashCheckArea, FlashLoadArea},
    0,
    0,
    0,
    nullptr,
    0,
    false,
    {nullptr, nullptr},
    {nullptr, nullptr},
};

}  // namespace

void ResetFlashStoreInterface() { gFlashStoreInterface = kInitialFlashStore; }
