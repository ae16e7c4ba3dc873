// What the benchmarks run on: populations of variables, NVRAM area images that hold them, and a
// simulated board (NOR flash with a main and a backup area, the platform, the flash access
// protocol and the set-up HOB) on which the driver sets up its stores exactly as at driver entry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/uefi_types.h"
#include "sim/flash_access.h"
#include "sim/hob_list.h"
#include "sim/nor_flash.h"
#include "sim/sim_platform.h"
#include "support/store_builder.h"

namespace nvram_bench {

using nvram_test::ByteVec;

struct Variable {
  std::u16string name;
  EFI_GUID guid;
  ByteVec data;
};

// Names of mixed length (4 to about 35 characters) from a few stems, under four vendor GUIDs.
std::vector<Variable> VariedVariables(size_t count, uint32_t seed = 2026);
// Boot0000, Boot0001, ...: names that share their first four characters, all under the global GUID.
std::vector<Variable> PrefixVariables(size_t count);
// Count variables of DataSize bytes each, named Var0000... under one vendor GUID.
std::vector<Variable> UniformVariables(size_t count, size_t data_size);
// Names no variable of VariedVariables has.
std::vector<Variable> AbsentVariables(size_t count, uint32_t seed = 77);

// Bytes one full record of the variable takes in a store (8-bit names, GUID by index).
size_t RecordBytes(const Variable& v);
// An area size (a power of two, at least 64 KiB) that holds the variables with room to spare.
uint32_t AreaSizeFor(const std::vector<Variable>& vars, double fill = 0.6);

// The record options of the variables the benchmarks store: RUNTIME_ACCESS, as Set writes them.
nvram_test::VariableOptions RuntimeRecord();
// An NVRAM area of AreaSize bytes: area header, a StdDefaults variable holding a defaults image of
// Defaults (may be empty), then the variables, each as one record.
std::vector<uint8_t> AreaImage(const std::vector<Variable>& vars, uint32_t area_size,
                               const std::vector<Variable>& defaults = {});
// The builder of such an image, for tests that add superseded values or deleted records.
nvram_test::StoreBuilder AreaBuilder(uint32_t area_size, const std::vector<Variable>& defaults = {});

// A board with a flash of two areas (main at offset 0, backup behind it), the main area holding
// MainArea and the backup area erased.
class Board {
 public:
  Board(const std::vector<uint8_t>& main_area, uint32_t area_size);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // The store set-up of driver entry alone.
  EFI_STATUS SetUp();
  // The whole image entry point of the driver.
  EFI_STATUS Entry();

  NorFlash& device() { return device_; }
  uint32_t area_size() const { return area_size_; }

 private:
  uint32_t area_size_;
  NorFlash device_;
  std::unique_ptr<SimPlatform> platform_;
  std::unique_ptr<FlashAccess> access_;
  std::unique_ptr<HobList> hobs_;
};

// Reads a variable through the local GetVariable service; true when it succeeded.
bool Get(const Variable& v, uint8_t* buffer, size_t capacity);
// SetVariable (non-volatile, boot-service and runtime access) through the local dispatch.
EFI_STATUS Set(const std::u16string& name, const EFI_GUID& guid, const ByteVec& data);

// Touches a buffer larger than the last-level cache, so that the next access starts cold.
void EvictCpuCaches();

}  // namespace nvram_bench
