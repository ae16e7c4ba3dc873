/*
 * Compares and measures names unit by unit up to their NUL, with no length limit.
 */
#include "platform/ucs2_names.h"

bool NamesEqual(const CHAR16 *A, const CHAR16 *B) {
  for (UINT64 I = 0;; ++I) {
    // A shorter name differs at its NUL, so neither string is read past its end.
    if (A[I] != B[I]) return false;
    if (A[I] == 0) return true;
  }
}

UINT64 NameLength(const CHAR16 *Name) {
  UINT64 Length = 0;
  while (Name[Length] != 0) ++Length;
  return Length;
}
