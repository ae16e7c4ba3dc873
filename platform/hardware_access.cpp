/*
 * Implements the default hardware table with one small function per x86-64 instruction or register
 * access. Callers go through gHardware, which starts out pointing at X64_HARDWARE_ACCESS, so
 * installing another table redirects every access made through it without touching the callers.
 * The functions keep no state and check no arguments. Port, MSR, WBINVD and similar instructions
 * are privileged, so they need the processor to run at a suitable privilege level.
 */
#include "platform/hardware_access.h"

#if !defined(__x86_64__)
#error "the hardware access layer is written for x86-64"
#endif

// Every port and MSR access carries a memory clobber, so that the compiler keeps ordinary memory
// accesses on their side of it; memory-mapped registers are reached through volatile accesses of
// exactly the requested width.

namespace {

// The "Nd" constraint lets the compiler encode a constant port up to 255 in the instruction and
// puts any other port in DX. The data always travels in AL, AX or EAX, hence "a".
UINT8 X64IoRead8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port) : "memory");
  return Value;
}

UINT16 X64IoRead16(UINT16 Port) {
  UINT16 Value;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(Value) : "Nd"(Port) : "memory");
  return Value;
}

UINT32 X64IoRead32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %k0" : "=a"(Value) : "Nd"(Port) : "memory");
  return Value;
}

VOID X64IoWrite8(UINT16 Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
}

VOID X64IoWrite16(UINT16 Port, UINT16 Value) {
  __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
}

VOID X64IoWrite32(UINT16 Port, UINT32 Value) {
  __asm__ __volatile__("outl %k0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
}

// The address must be mapped and should be aligned to the access width, because these dereference
// it directly.
UINT8 X64MmioRead8(UINTN Address) { return *reinterpret_cast<volatile UINT8 *>(Address); }
UINT16 X64MmioRead16(UINTN Address) { return *reinterpret_cast<volatile UINT16 *>(Address); }
UINT32 X64MmioRead32(UINTN Address) { return *reinterpret_cast<volatile UINT32 *>(Address); }
UINT64 X64MmioRead64(UINTN Address) { return *reinterpret_cast<volatile UINT64 *>(Address); }
VOID X64MmioWrite8(UINTN Address, UINT8 Value) { *reinterpret_cast<volatile UINT8 *>(Address) = Value; }
VOID X64MmioWrite16(UINTN Address, UINT16 Value) { *reinterpret_cast<volatile UINT16 *>(Address) = Value; }
VOID X64MmioWrite32(UINTN Address, UINT32 Value) { *reinterpret_cast<volatile UINT32 *>(Address) = Value; }
VOID X64MmioWrite64(UINTN Address, UINT64 Value) { *reinterpret_cast<volatile UINT64 *>(Address) = Value; }

// RDMSR returns the value in two halves. High is widened before the shift, since shifting a 32-bit
// value by 32 is undefined; High 1 and Low 2 give 0x100000002. An MSR the processor lacks raises a
// fault instead of returning an error.
UINT64 X64ReadMsr(UINT32 Index) {
  UINT32 Low;
  UINT32 High;
  __asm__ __volatile__("rdmsr" : "=a"(Low), "=d"(High) : "c"(Index) : "memory");
  return (static_cast<UINT64>(High) << 32) | Low;
}

VOID X64WriteMsr(UINT32 Index, UINT64 Value) {
  const UINT32 Low = static_cast<UINT32>(Value);
  const UINT32 High = static_cast<UINT32>(Value >> 32);
  __asm__ __volatile__("wrmsr" : : "c"(Index), "a"(Low), "d"(High) : "memory");
}

// CPUID overwrites all four registers, so all four are captured in locals first and only the
// wanted ones are copied out.
VOID X64Cpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  UINT32 A;
  UINT32 B;
  UINT32 C;
  UINT32 D;
  __asm__ __volatile__("cpuid" : "=a"(A), "=b"(B), "=c"(C), "=d"(D) : "a"(Leaf), "c"(SubLeaf));
  if (Eax != nullptr) *Eax = A;
  if (Ebx != nullptr) *Ebx = B;
  if (Ecx != nullptr) *Ecx = C;
  if (Edx != nullptr) *Edx = D;
}

// RDTSC does not wait for earlier instructions to finish, so a caller timing a short sequence must
// order it itself.
UINT64 X64ReadTsc() {
  UINT32 Low;
  UINT32 High;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  return (static_cast<UINT64>(High) << 32) | Low;
}

VOID X64WriteBackInvalidateCaches() { __asm__ __volatile__("wbinvd" : : : "memory"); }

// Only the one line containing Address is flushed; a longer buffer needs a call for each line it
// touches.
VOID X64FlushCacheLine(UINTN Address) {
  __asm__ __volatile__("clflush (%0)" : : "r"(Address) : "memory");
}

VOID X64Pause() { __asm__ __volatile__("pause"); }

VOID X64MemoryFence() { __asm__ __volatile__("mfence" : : : "memory"); }

}  // namespace

constinit const HARDWARE_ACCESS X64_HARDWARE_ACCESS = {
    .IoRead8 = X64IoRead8,
    .IoRead16 = X64IoRead16,
    .IoRead32 = X64IoRead32,
    .IoWrite8 = X64IoWrite8,
    .IoWrite16 = X64IoWrite16,
    .IoWrite32 = X64IoWrite32,
    .MmioRead8 = X64MmioRead8,
    .MmioRead16 = X64MmioRead16,
    .MmioRead32 = X64MmioRead32,
    .MmioRead64 = X64MmioRead64,
    .MmioWrite8 = X64MmioWrite8,
    .MmioWrite16 = X64MmioWrite16,
    .MmioWrite32 = X64MmioWrite32,
    .MmioWrite64 = X64MmioWrite64,
    .ReadMsr = X64ReadMsr,
    .WriteMsr = X64WriteMsr,
    .Cpuid = X64Cpuid,
    .ReadTsc = X64ReadTsc,
    .WriteBackInvalidateCaches = X64WriteBackInvalidateCaches,
    .FlushCacheLine = X64FlushCacheLine,
    .Pause = X64Pause,
    .MemoryFence = X64MemoryFence,
};

// The pointer can be replaced but the table it points to is const, so a platform swaps the whole
// table, not single entries.
constinit const HARDWARE_ACCESS *gHardware = &X64_HARDWARE_ACCESS;
