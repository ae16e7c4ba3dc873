// An arbitrary defaults image opened as a defaults store (inside a non-volatile store, as the
// driver finds it) and enumerated, every variable read.
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <vector>

#include "driver/driver_state.h"
#include "persistence/defaults_store.h"
#include "persistence/memory_store_interface.h"
#include "services/get_next_variable_name.h"
#include "services/get_variable.h"
#include "store/store_traversal.h"
#include "support/store_builder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nvram_test;
  if (size > 0x3000) return 0;
  ResetDriverState();
  StoreBuilder nv(0x4000);
  nv.AddVariable(u"StdDefaults", kDefaultsVariableGuid, ByteVec(data, data + size));
  std::vector<uint8_t> image = nv.image();
  VAR_STORE_INFO parent = {};
  parent.Image = image.data();
  parent.ImageSize = image.size();
  parent.StoreFlags = STORE_NON_VOLATILE;
  parent.Interface = &MEMORY_STORE_INTERFACE;
  InitStoreCursors(&parent);
  FindStoreEnd(&parent);
  VAR_STORE_INFO defaults;
  if (OpenDefaultsStore(u"StdDefaults", &parent, &defaults) == nullptr) return 0;
  std::vector<CHAR16> name(0x2000, 0);
  EFI_GUID guid{};
  std::vector<uint8_t> value(0x4000);
  for (int guard = 0;; ++guard) {
    // The image holds far fewer variables: an enumeration this long does not end.
    if (guard == 10000) std::abort();
    UINT64 name_size = name.size() * sizeof(CHAR16);
    if (NextVariableInStore(&name_size, name.data(), &guid, &defaults) != EFI_SUCCESS) break;
    UINT64 value_size = value.size();
    UINT32 attributes = 0;
    ReadVariableInStore(name.data(), &guid, &attributes, &value_size, value.data(), &defaults, nullptr);
  }
  ResetDriverState();
  return 0;
}
