// The record walk of an arbitrary store image: cursors, every record and chain, data and
// attributes, name matching, the clean test, and the lookup cache against the scan.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "driver/driver_state.h"
#include "persistence/memory_store_interface.h"
#include "persistence/record_writers.h"
#include "store/name_cache.h"
#include "store/store_traversal.h"
#include "store/variable_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 0x10000) return 0;
  ResetDriverState();
  // The image holds exactly the input after its first byte, so a read past it is caught.
  std::vector<uint8_t> image(data + 1, data + size);
  std::vector<uint8_t> pool(CACHE_POOL_SIZE);
  VAR_STORE_INFO* s = &gDriverState.StoreTable.Stores[0];
  gDriverState.StoreTable.Count = 1;
  s->Image = image.data();
  s->ImageSize = image.size();
  s->FirstRecordOffset = data[0] < image.size() ? data[0] : 0;
  s->StoreFlags = STORE_NON_VOLATILE;
  s->Interface = &MEMORY_STORE_INTERFACE;
  InitStoreCursors(s);
  FindStoreEnd(s);
  gDriverState.StoreTable.NvStore = s;
  if (s->FreePointer > s->Image + s->ImageSize) std::abort();
  IsStoreClean(s);
  EnableNameCache(pool.data(), pool.size());
  int steps = 0;
  UINT8* first = IsValidRecord(s->FirstRecord, s) ? s->FirstRecord : NextRecord(s->FirstRecord, s);
  for (UINT8* r = first; r != nullptr && steps < 100000; r = NextRecord(r, s), ++steps) {
    UINT64 data_size = 0;
    GetLastRecord(r, s);
    GetRecordData(r, 2, &data_size, s);
    UINT32 attributes = 0;
    if (!(RecordFlags(r) & RECORD_DATA_ONLY)) {
      GetRecordAttributes(r, s, &attributes);
      AUTH_VARIABLE_INFO info = {};
      GetAuthInfo(r, s, &info);
    }
  }
  if (steps >= 100000) std::abort();
  // Every live variable found through the cache must be the one the scan finds.
  for (UINT8* r = FirstVariable(s); r != nullptr; r = NextVariable(r, s)) {
    CHAR16 name[300];
    UINT32 offset = RecordNameOffset(r);
    bool narrow = (RecordFlags(r) & RECORD_NARROW_NAME) != 0;
    size_t n = 0;
    for (UINT32 at = offset; n + 1 < 300 && at + (narrow ? 1 : 2) <= RecordSize(r); at += narrow ? 1 : 2) {
      CHAR16 c = narrow ? r[at] : static_cast<CHAR16>(r[at] | (r[at + 1] << 8));
      name[n++] = c;
      if (c == 0) break;
    }
    if (n == 0 || name[n - 1] != 0) continue;
    const UINT8* g = GetRecordGuid(r, s);
    if (g == nullptr) continue;
    EFI_GUID guid;
    __builtin_memcpy(&guid, g, sizeof(guid));
    UINT8 *cached = nullptr, *scanned = nullptr;
    bool a = FindVariable(name, &guid, nullptr, &cached, nullptr, nullptr, nullptr, nullptr, nullptr);
    VAR_NAME_CACHE* saved = gDriverState.LookupCache.InUse;
    gDriverState.LookupCache.InUse = nullptr;
    bool b = FindVariable(name, &guid, nullptr, &scanned, nullptr, nullptr, nullptr, nullptr, nullptr);
    gDriverState.LookupCache.InUse = saved;
    if (a != b || cached != scanned) std::abort();
  }
  ResetDriverState();
  return 0;
}
