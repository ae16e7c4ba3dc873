// The driver's only road to the hardware: a table of primitive operations reached through
// gHardware. The platform decides what fills it; by default it is the x86-64 implementation, which
// executes the instructions themselves. Memory-mapped operations take the address the driver
// holds, so a base pointer that was converted at the virtual address change is used as converted.
#pragma once

#include "platform/uefi_types.h"

struct HARDWARE_ACCESS {
  // I/O port space.
  UINT8 (*IoRead8)(UINT16 Port);
  UINT16 (*IoRead16)(UINT16 Port);
  UINT32 (*IoRead32)(UINT16 Port);
  VOID (*IoWrite8)(UINT16 Port, UINT8 Value);
  VOID (*IoWrite16)(UINT16 Port, UINT16 Value);
  VOID (*IoWrite32)(UINT16 Port, UINT32 Value);

  // Memory-mapped registers: one access of the given width at Address, never split or merged.
  UINT8 (*MmioRead8)(UINTN Address);
  UINT16 (*MmioRead16)(UINTN Address);
  UINT32 (*MmioRead32)(UINTN Address);
  UINT64 (*MmioRead64)(UINTN Address);
  VOID (*MmioWrite8)(UINTN Address, UINT8 Value);
  VOID (*MmioWrite16)(UINTN Address, UINT16 Value);
  VOID (*MmioWrite32)(UINTN Address, UINT32 Value);
  VOID (*MmioWrite64)(UINTN Address, UINT64 Value);

  // Model-specific registers.
  UINT64 (*ReadMsr)(UINT32 Index);
  VOID (*WriteMsr)(UINT32 Index, UINT64 Value);

  // CPUID of Leaf and SubLeaf (ECX); any of the outputs may be absent.
  VOID (*Cpuid)(UINT32 Leaf, UINT32 SubLeaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);
  // The processor's time-stamp counter.
  UINT64 (*ReadTsc)();
  // Writes back and invalidates every cache level (WBINVD).
  VOID (*WriteBackInvalidateCaches)();
  // Writes back and invalidates the cache line that holds Address (CLFLUSH).
  VOID (*FlushCacheLine)(UINTN Address);
  // Spin-loop hint (PAUSE).
  VOID (*Pause)();
  // Orders every earlier load and store before every later one (MFENCE).
  VOID (*MemoryFence)();
};

// The x86-64 instructions themselves.
extern const HARDWARE_ACCESS X64_HARDWARE_ACCESS;

// The table in use; &X64_HARDWARE_ACCESS unless the platform installed another one. It is the
// platform's binding, like gBS and gRT, and not part of the driver state that a reset clears.
extern const HARDWARE_ACCESS *gHardware;
