// A fixture for the write path: a non-volatile and a volatile store kept in memory, optionally
// with a "StdDefaults" image inside the non-volatile store, in the table the way set-up builds
// it, with the lookup cache on.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "driver/driver_state.h"
#include "persistence/defaults_store.h"
#include "persistence/memory_store_interface.h"
#include "services/get_next_variable_name.h"
#include "services/get_variable.h"
#include "services/set_variable.h"
#include "store/store_traversal.h"
#include "support/store_builder.h"
#include "support/store_table_fixture.h"

namespace nvram_test {

class WriteTest : public StoreTableTest {
 protected:
  // Builds the table: the NV store (from nv, with its defaults as Flags say), then the volatile
  // store; both written through the memory-only interface.
  void Install(const StoreBuilder& nv, UINT32 flags = 0, size_t volatile_size = 8192) {
    nv_image_ = nv.image();
    volatile_image_.assign(volatile_size, 0xFF);
    VAR_STORE_INFO descriptor = {};
    descriptor.Image = nv_image_.data();
    descriptor.ImageSize = nv_image_.size();
    descriptor.FirstRecordOffset = static_cast<UINT32>(nv.first_record_offset());
    descriptor.StoreFlags = STORE_NON_VOLATILE;
    descriptor.Interface = &MEMORY_STORE_INTERFACE;
    InitStoreCursors(&descriptor);
    gDriverState.StoreTable.Flags = flags;
    BuildStoreTable(&descriptor);
    VAR_STORE_INFO* v = &gDriverState.StoreTable.Stores[gDriverState.StoreTable.Count++];
    *v = {};
    v->Image = volatile_image_.data();
    v->ImageSize = volatile_image_.size();
    v->Interface = &MEMORY_STORE_INTERFACE;
    InitStoreCursors(v);
    gDriverState.StoreTable.VolatileStore = v;
    EnableCache();
  }
  void Install(size_t nv_size = 16384) { Install(StoreBuilder(nv_size)); }

  EFI_STATUS Set(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, const ByteVec& data) {
    return DispatchSetVariable(name.c_str(), &guid, attributes, data.size(), data.empty() ? nullptr : data.data());
  }
  // The value, or EFI_NOT_FOUND's empty result with found = false.
  ByteVec Get(const std::u16string& name, const EFI_GUID& guid, UINT32* attributes = nullptr,
              EFI_STATUS* status = nullptr) {
    std::vector<uint8_t> buffer(70000);
    UINT64 size = buffer.size();
    EFI_STATUS st = GetVariableLocal(name.c_str(), &guid, attributes, &size, buffer.data());
    if (status) *status = st;
    return st == EFI_SUCCESS ? ByteVec(buffer.begin(), buffer.begin() + size) : ByteVec{};
  }
  bool Exists(const std::u16string& name, const EFI_GUID& guid) {
    EFI_STATUS st;
    Get(name, guid, nullptr, &st);
    return st == EFI_SUCCESS;
  }
  std::vector<std::u16string> Names() {
    std::vector<std::u16string> out;
    CHAR16 name[512] = {};
    EFI_GUID guid{};
    for (;;) {
      UINT64 size = sizeof(name);
      if (GetNextVariableNameLocal(&size, name, &guid) != EFI_SUCCESS) return out;
      out.emplace_back(name);
    }
  }
  VAR_STORE_INFO* Nv() { return gDriverState.StoreTable.NvStore; }
  size_t Used(VAR_STORE_INFO* s) { return static_cast<size_t>(s->FreePointer - s->Image); }

  std::vector<uint8_t> nv_image_;
  std::vector<uint8_t> volatile_image_;
};

// A StdDefaults image holding the given variables, as the data of a variable of the NV builder.
inline ByteVec DefaultsImage(std::initializer_list<std::pair<std::u16string, ByteVec>> vars, size_t size = 1024) {
  StoreBuilder d(size);
  VariableOptions rt;
  rt.runtime = true;
  for (const auto& [name, data] : vars) d.AddVariable(name, kVendorGuidA, data, rt);
  return d.image();
}

}  // namespace nvram_test
