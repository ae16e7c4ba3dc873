/*
 * Emulates NOR flash on plain mapped memory. The operations reach callers through the
 * FLASH_WINDOW_ACCESS table and share gFlashWindow, which makes them refuse non-empty accesses
 * until AttachFlashWindow gives it a base. Erase and write also need WindowEnableWrites first, and
 * new data normally needs an erase before the write, because a write can only clear bits.
 */
#include "qemu/flash_window.h"

#include "qemu/board_layout.h"

constinit FLASH_WINDOW gFlashWindow = {};

namespace {

bool InWindow(UINT64 Address, UINT64 Size) {
  const FLASH_WINDOW &W = gFlashWindow;
  // Comparing offsets keeps Address + Size from overflowing, and the Size <= W.Size test keeps
  // W.Size - Size from wrapping. In a 0x40000 window, 0x1000 bytes at offset 0x3F000 just fit; one
  // byte more fails.
  return W.Base != 0 && Address >= W.Base && Size <= W.Size && Address - W.Base <= W.Size - Size;
}

volatile UINT8 *At(UINT64 Address) { return reinterpret_cast<volatile UINT8 *>(static_cast<UINTN>(Address)); }

EFI_STATUS EFIAPI WindowRead(UINT64 Address, UINT64 Size, VOID *Buffer) {
  if (Size == 0) return EFI_SUCCESS;
  if (Buffer == nullptr || !InWindow(Address, Size)) return EFI_INVALID_PARAMETER;
  auto *Out = static_cast<UINT8 *>(Buffer);
  const volatile UINT8 *In = At(Address);
  for (UINT64 I = 0; I < Size; ++I) Out[I] = In[I];
  return EFI_SUCCESS;
}

// Every block the range touches is erased: the caller keeps what lies outside the range.
EFI_STATUS EFIAPI WindowErase(UINT64 Address, UINT64 Size) {
  if (Size == 0) return EFI_SUCCESS;
  if (!InWindow(Address, Size)) return EFI_INVALID_PARAMETER;
  if (!gFlashWindow.WritesEnabled) return EFI_WRITE_PROTECTED;
  const UINT64 Base = gFlashWindow.Base;
  const UINT64 First = (Address - Base) & ~static_cast<UINT64>(QEMU_FLASH_BLOCK_SIZE - 1);
  // Offset 0x1800 with Size 0x1000 gives First 0x1000 and End 0x3000, so two blocks are erased.
  // The rounded End stays inside the window only if the window is a whole number of blocks.
  const UINT64 End = (Address - Base + Size + QEMU_FLASH_BLOCK_SIZE - 1) & ~static_cast<UINT64>(QEMU_FLASH_BLOCK_SIZE - 1);
  volatile UINT8 *Block = At(Base + First);
  for (UINT64 I = 0; I < End - First; ++I) Block[I] = 0xFF;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI WindowWrite(UINT64 Address, UINT64 Size, VOID *Buffer) {
  if (Size == 0) return EFI_SUCCESS;
  if (Buffer == nullptr || !InWindow(Address, Size)) return EFI_INVALID_PARAMETER;
  if (!gFlashWindow.WritesEnabled) return EFI_WRITE_PROTECTED;
  const auto *In = static_cast<const UINT8 *>(Buffer);
  volatile UINT8 *Cell = At(Address);
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINT64 I = 0; I < Size; ++I) {
    // A cell of 0xF0 programmed with 0x3C becomes 0x30 and yields EFI_DEVICE_ERROR, yet the loop
    // goes on to the remaining bytes.
    const UINT8 Programmed = static_cast<UINT8>(Cell[I] & In[I]);
    Cell[I] = Programmed;
    if (Programmed != In[I]) Status = EFI_DEVICE_ERROR;
  }
  return Status;
}

EFI_STATUS EFIAPI WindowEnableWrites() {
  if (gFlashWindow.Base == 0) return EFI_NOT_READY;
  gFlashWindow.WritesEnabled = 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI WindowDisableWrites() {
  gFlashWindow.WritesEnabled = 0;
  return EFI_SUCCESS;
}

}  // namespace

constinit const FLASH_ACCESS_PROTOCOL FLASH_WINDOW_ACCESS = {
    .Read = WindowRead,
    .Erase = WindowErase,
    .Write = WindowWrite,
    .Reserved = nullptr,
    .EnableWrites = WindowEnableWrites,
    .DisableWrites = WindowDisableWrites,
};

void AttachFlashWindow(UINT64 Base, UINT64 Size) {
  gFlashWindow.Base = Base;
  gFlashWindow.Size = Size;
  gFlashWindow.WritesEnabled = 0;
}
