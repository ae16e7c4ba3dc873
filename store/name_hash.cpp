#include "store/name_hash.h"

#include <string.h>

#include "store/le_bytes.h"
#include "store/variable_record.h"

namespace {

constexpr UINT64 kSeed = 0x9E3779B97F4A7C15ull;
constexpr UINT64 kMultiplier = 0xBF58476D1CE4E5B9ull;

// Folds one 64-bit word into the hash: a multiply and a shift, so that a name costs one step per
// four characters instead of one per byte.
UINT64 Mix(UINT64 H, UINT64 Word) {
  H = (H ^ Word) * kMultiplier;
  return H ^ (H >> 31);
}

// The characters of a name, packed four to a word as they come.
struct CharPacker {
  UINT64 H = kSeed;
  UINT64 Word = 0;
  UINT32 Count = 0;
  void Add(CHAR16 C) {
    Word |= static_cast<UINT64>(C) << (16 * Count);
    if (++Count == 4) {
      H = Mix(H, Word);
      Word = 0;
      Count = 0;
    }
  }
  UINT32 Finish(const UINT8 *Guid) {
    UINT64 G[2];
    memcpy(G, Guid, sizeof(G));
    UINT64 Out = Mix(Mix(Mix(H, Word), G[0]), G[1]);
    return static_cast<UINT32>(Out ^ (Out >> 32));
  }
};

}  // namespace

UINT32 HashVariableName(const CHAR16 *Name, const EFI_GUID *Guid) {
  CharPacker P;
  for (const CHAR16 *C = Name; *C != 0; ++C) P.Add(*C);
  return P.Finish(reinterpret_cast<const UINT8 *>(Guid));
}

bool HashRecordName(const UINT8 *Record, const VAR_STORE_INFO *Store, UINT32 *Hash) {
  bool Narrow = (RecordFlags(Record) & RECORD_NARROW_NAME) != 0;
  UINT32 Unit = Narrow ? 1 : 2;
  UINT32 Size = RecordSize(Record);
  CharPacker P;
  for (UINT32 At = RecordNameOffset(Record);; At += Unit) {
    if (At + Unit > Size) return false;
    CHAR16 C = Narrow ? static_cast<CHAR16>(Record[At]) : ReadChar16(Record + At);
    if (C == 0) break;
    P.Add(C);
  }
  const UINT8 *Guid = GetRecordGuid(Record, Store);
  if (Guid == nullptr) return false;
  *Hash = P.Finish(Guid);
  return true;
}
