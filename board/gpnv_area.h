// The board's GPNV area: a log of GPNV records (board/gpnv_format.h) in a 64 KiB region of the SPI
// flash at 0xFF020000, kept in step with the protected board variables. A changed value is
// appended and the old record marked dead; a full area is compacted to its live records. Every
// write goes through the SPI flash library inside one update bracket, and every read through the
// library's view of the memory-mapped window.
#pragma once

#include "platform/uefi_tables.h"

// The area as the driver knows it, in runtime pool memory.
struct GPNV_AREA {
  UINT64 Base;
  UINT64 Size;
  UINT64 Free;  // the free position; Base + Size when the records fill the area
};

struct GPNV_STATE {
  GPNV_AREA *Area = nullptr;   // null until the start-up scan allocated it
  UINT64 SearchBase = 0;       // the base the record search starts from; converted at the address change
  UINT8 *Buffer = nullptr;     // GPNV_AREA_SIZE bytes of runtime pool for the compaction; converted too
  EFI_EVENT ConversionEvent = nullptr;
};

extern GPNV_STATE &gGpnv;

// Start-up scan (library start-up): allocates the area record and the compaction buffer, finds
// Free and registers the conversion of the search base. Leaves the area absent when the pool
// allocation fails or the board has no SPI controller, and never compacts it without its buffer.
VOID GpnvStartUp();
// At start-up, once the variable stores are set up: when the collection marker is stored (a
// compaction of an earlier boot was cut or failed), mirrors every stored protected variable into
// the area again and deletes the marker once the area holds each of them. Boot services only.
VOID GpnvRecoverCollection();
// Closes the conversion event and gives back the area record and the compaction buffer (the
// release step of a failed driver entry).
VOID GpnvRelease();

// The address of the first live record named Name (UTF-16, each unit compared with one stored
// byte) from Start on, or 0. A walk ends at a position that is not a record, a Length below 7, or
// a record that would reach past the area.
UINT64 GpnvFindRecord(UINT64 Start, const CHAR16 *Name);
// Appends one record at Free: EFI_UNSUPPORTED for no data, EFI_OUT_OF_RESOURCES when it does not
// fit (or there is no area), else EFI_SUCCESS; programming failures are not reported.
EFI_STATUS GpnvWriteRecord(UINT64 NameLength, const CHAR16 *Name, UINT64 DataSize, const VOID *Data);
// Brings the area in step with a SetVariable request of a protected board variable (Guid and
// Attributes play no part). Always EFI_SUCCESS.
EFI_STATUS GpnvMirrorVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINT64 DataSize,
                              const VOID *Data);
