// Set-up from an arbitrary main and backup area, then a full enumeration, a read of every
// variable, one write and QueryVariableInfo. Input: byte 0 = NvramFlags (low four bits), byte 1
// bit 0 = a backup area exists, then the bytes of the two areas (missing bytes read erased).
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <vector>

#include "persistence/scratch_pool.h"
#include "services/get_next_variable_name.h"
#include "services/get_variable.h"
#include "services/query_variable_info.h"
#include "services/set_variable.h"
#include "support/board_fixture.h"

namespace {

constexpr size_t kArea = 0x2000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nvram_test;
  if (size < 2) return 0;
  BoardLayout layout;
  layout.flash_size = 2 * kArea;
  layout.area_size = kArea;
  layout.flags = data[0] & 0x0F;
  layout.backup_offset = (data[1] & 1) ? std::optional<uint64_t>(kArea) : std::nullopt;
  std::vector<uint8_t> flash(2 * kArea, 0xFF);
  for (size_t i = 2; i < size && i - 2 < flash.size(); ++i) flash[i - 2] = data[i];
  SimulatedBoard board(layout, flash);
  if (board.Boot() != EFI_SUCCESS) return 0;
  std::vector<CHAR16> name(4096, 0);
  EFI_GUID guid{};
  std::vector<uint8_t> value(70000);
  for (int guard = 0;; ++guard) {
    // An area holds far fewer variables: an enumeration this long does not end.
    if (guard == 10000) std::abort();
    UINT64 name_size = name.size() * sizeof(CHAR16);
    if (GetNextVariableNameLocal(&name_size, name.data(), &guid) != EFI_SUCCESS) break;
    UINT64 value_size = value.size();
    UINT32 attributes = 0;
    GetVariableLocal(name.data(), &guid, &attributes, &value_size, value.data());
  }
  const uint8_t payload[] = {1, 2, 3, 4};
  const EFI_GUID vendor = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  DispatchSetVariable(u"FuzzProbe", &vendor, 0x07, sizeof(payload), payload);
  UINT64 max_storage = 0, remaining = 0, max_variable = 0;
  QueryVariableInfoLocal(0x03, &max_storage, &remaining, &max_variable);
  // Nothing of the pool or of boot-time memory may stay taken, whatever the image held.
  if (ScratchSlotsInUse() != 0 || !board.platform().Memory().AllBootTimeFreed()) std::abort();
  return 0;
}
