#include "store/name_hash.h"

#include "store/le_bytes.h"
#include "store/variable_record.h"

namespace {

constexpr UINT32 kFnvOffset = 2166136261u;
constexpr UINT32 kFnvPrime = 16777619u;

UINT32 MixChar(UINT32 H, CHAR16 C) {
  H = (H ^ static_cast<UINT8>(C)) * kFnvPrime;
  return (H ^ static_cast<UINT8>(C >> 8)) * kFnvPrime;
}

// The GUID's bytes, then a final avalanche so that the low bits used as a table index depend on
// every character.
UINT32 Finish(UINT32 H, const UINT8 *Guid) {
  for (UINT32 I = 0; I < sizeof(EFI_GUID); ++I) H = (H ^ Guid[I]) * kFnvPrime;
  H ^= H >> 16;
  H *= 0x85EBCA6Bu;
  H ^= H >> 13;
  H *= 0xC2B2AE35u;
  H ^= H >> 16;
  return H;
}

}  // namespace

UINT32 HashVariableName(const CHAR16 *Name, const EFI_GUID *Guid) {
  UINT32 H = kFnvOffset;
  for (const CHAR16 *C = Name; *C != 0; ++C) H = MixChar(H, *C);
  return Finish(H, reinterpret_cast<const UINT8 *>(Guid));
}

bool HashRecordName(const UINT8 *Record, const VAR_STORE_INFO *Store, UINT32 *Hash) {
  bool Narrow = (RecordFlags(Record) & RECORD_NARROW_NAME) != 0;
  UINT32 Unit = Narrow ? 1 : 2;
  UINT32 Size = RecordSize(Record);
  UINT32 H = kFnvOffset;
  for (UINT32 At = RecordNameOffset(Record);; At += Unit) {
    if (At + Unit > Size) return false;
    CHAR16 C = Narrow ? static_cast<CHAR16>(Record[At]) : ReadChar16(Record + At);
    if (C == 0) break;
    H = MixChar(H, C);
  }
  const UINT8 *Guid = GetRecordGuid(Record, Store);
  if (Guid == nullptr) return false;
  *Hash = Finish(H, Guid);
  return true;
}
