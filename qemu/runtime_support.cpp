// The C library functions the driver calls, for an image that links no C library. The compiler
// may also emit calls to them for structure copies and clears. String instructions do the work,
// so no loop here can be turned back into a call to the function itself.
#include <string.h>

extern "C" {

void *memcpy(void *Destination, const void *Source, size_t Size) {
  void *D = Destination;
  __asm__ __volatile__("rep movsb" : "+D"(D), "+S"(Source), "+c"(Size) : : "memory");
  return Destination;
}

// Overlapping ranges with the destination above the source are copied from the top down.
void *memmove(void *Destination, const void *Source, size_t Size) {
  auto *D = static_cast<unsigned char *>(Destination);
  auto *S = static_cast<const unsigned char *>(Source);
  if (D <= S || D >= S + Size) return memcpy(Destination, Source, Size);
  D += Size - 1;
  S += Size - 1;
  __asm__ __volatile__("std\n\trep movsb\n\tcld" : "+D"(D), "+S"(S), "+c"(Size) : : "memory");
  return Destination;
}

void *memset(void *Destination, int Value, size_t Size) {
  void *D = Destination;
  __asm__ __volatile__("rep stosb" : "+D"(D), "+c"(Size) : "a"(Value) : "memory");
  return Destination;
}

int memcmp(const void *Left, const void *Right, size_t Size) {
  const volatile unsigned char *L = static_cast<const unsigned char *>(Left);
  const volatile unsigned char *R = static_cast<const unsigned char *>(Right);
  for (size_t I = 0; I < Size; ++I) {
    if (L[I] != R[I]) return L[I] < R[I] ? -1 : 1;
  }
  return 0;
}

}  // extern "C"
