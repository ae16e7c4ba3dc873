// The board's flash access protocol over a memory-mapped window that behaves as NOR flash: an
// erase sets whole 4 KiB blocks to 0xFF, programming can only clear bits, and both need writes
// enabled first. Flash addresses are the addresses at which the window is mapped, so that the
// store's area addresses and the window move together at the virtual address change.
#pragma once

#include "platform/flash_access_protocol.h"

struct FLASH_WINDOW {
  UINT64 Base;             // where the window is mapped now; 0 while there is none
  UINT64 Size;
  BOOLEAN WritesEnabled;   // between EnableWrites and DisableWrites
};

// The board's window; the protocol's operations work on it.
extern FLASH_WINDOW gFlashWindow;

// The protocol table to install under FLASH_ACCESS_PROTOCOL_GUID. Its operations answer
// EFI_INVALID_PARAMETER for a range outside the window (or no window), EFI_WRITE_PROTECTED for
// an erase or program while writes are disabled, and EFI_DEVICE_ERROR for a program that would
// have to set a cleared bit (the bits it could clear are cleared, as on a real part).
extern const FLASH_ACCESS_PROTOCOL FLASH_WINDOW_ACCESS;

// Attaches the window at Base (Size bytes, a multiple of the block size); writes start disabled.
void AttachFlashWindow(UINT64 Base, UINT64 Size);
