// Little-endian access to on-flash fields at any byte address. Nothing in a store image is read
// through a cast: images are byte streams and their fields may sit at any alignment. GUIDs are
// stored in their 16-byte little-endian encoding (Data1, Data2, Data3, then the 8 bytes of Data4).
#pragma once

#include <string.h>

#include "platform/uefi_types.h"

inline UINT16 ReadU16(const UINT8 *P) { return static_cast<UINT16>(P[0] | (P[1] << 8)); }
inline UINT32 ReadU24(const UINT8 *P) {
  return static_cast<UINT32>(P[0]) | (static_cast<UINT32>(P[1]) << 8) | (static_cast<UINT32>(P[2]) << 16);
}
inline UINT32 ReadU32(const UINT8 *P) { return ReadU24(P) | (static_cast<UINT32>(P[3]) << 24); }
inline UINT64 ReadU64(const UINT8 *P) {
  return static_cast<UINT64>(ReadU32(P)) | (static_cast<UINT64>(ReadU32(P + 4)) << 32);
}
inline void WriteU16(UINT8 *P, UINT16 V) {
  P[0] = static_cast<UINT8>(V);
  P[1] = static_cast<UINT8>(V >> 8);
}
inline void WriteU24(UINT8 *P, UINT32 V) {
  P[0] = static_cast<UINT8>(V);
  P[1] = static_cast<UINT8>(V >> 8);
  P[2] = static_cast<UINT8>(V >> 16);
}
inline void WriteU32(UINT8 *P, UINT32 V) {
  WriteU24(P, V);
  P[3] = static_cast<UINT8>(V >> 24);
}
inline void WriteU64(UINT8 *P, UINT64 V) {
  WriteU32(P, static_cast<UINT32>(V));
  WriteU32(P + 4, static_cast<UINT32>(V >> 32));
}
// A UTF-16 character of a name stored in an image or passed by a caller, which may be unaligned.
inline CHAR16 ReadChar16(const void *P) {
  const UINT8 *B = static_cast<const UINT8 *>(P);
  return static_cast<CHAR16>(ReadU16(B));
}

inline void ReadGuid(const UINT8 *P, EFI_GUID *Guid) {
  Guid->Data1 = ReadU32(P);
  Guid->Data2 = ReadU16(P + 4);
  Guid->Data3 = ReadU16(P + 6);
  memcpy(Guid->Data4, P + 8, sizeof(Guid->Data4));
}
inline void WriteGuid(UINT8 *P, const EFI_GUID *Guid) {
  WriteU32(P, Guid->Data1);
  WriteU16(P + 4, Guid->Data2);
  WriteU16(P + 6, Guid->Data3);
  memcpy(P + 8, Guid->Data4, sizeof(Guid->Data4));
}
// Whether the 16 bytes at P encode Guid.
inline bool GuidBytesEqual(const UINT8 *P, const EFI_GUID *Guid) {
  return ReadU32(P) == Guid->Data1 && ReadU16(P + 4) == Guid->Data2 && ReadU16(P + 6) == Guid->Data3 &&
         memcmp(P + 8, Guid->Data4, sizeof(Guid->Data4)) == 0;
}
