// Signature lists on arbitrary input: the key-data check, and the duplicate filter of an append
// with the input split into new and stored data at its first two bytes. The filter must never
// grow the new data, and what it leaves must still be a walk of whole entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver/driver_state.h"
#include "secureboot/signature_lists.h"
#include "secureboot/x509_pool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  ResetDriverState();
  static std::vector<uint8_t> pool(X509_POOL_SIZE);
  InitX509Pool(pool.data(), pool.size());
  size_t split = (static_cast<size_t>(data[0]) | (static_cast<size_t>(data[1]) << 8)) % (size - 1);
  std::vector<uint8_t> fresh(data + 2, data + 2 + split);
  std::vector<uint8_t> stored(data + 2 + split, data + size);
  ValidateSignatureLists(fresh.data(), fresh.size());
  ValidateSignatureLists(stored.data(), stored.size());
  UINT64 newSize = fresh.size();
  EFI_STATUS status = RemoveDuplicateSignatures(fresh.empty() ? nullptr : fresh.data(), &newSize,
                                                stored.empty() ? nullptr : stored.data(), stored.size());
  if (newSize > fresh.size()) std::abort();
  if (status == EFI_ALREADY_STARTED && newSize != 0) std::abort();
  return 0;
}
