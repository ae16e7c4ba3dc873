// The board's GPNV area as tests read it back: the data of the live record that the booted
// driver's search finds for a name, taken from the bytes of a 16 MiB board's flash (the area at
// offset 0x20000, 0xFF020000 in the processor's window).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "board/gpnv_area.h"
#include "board/gpnv_format.h"

namespace nvram_test {

// The board: a 16 MiB chip, whose GPNV area the processor sees at 0xFF020000.
inline constexpr size_t kBoardFlashSize = 16u << 20;
inline constexpr uint64_t kGpnvOffsetIn16MiB = 0x20000;

// Nothing when the search finds no live record of Name.
inline std::optional<std::vector<uint8_t>> GpnvLiveValue(std::span<const uint8_t> flash, const std::u16string& name) {
  const uint64_t found = GpnvFindRecord(gGpnv.SearchBase, name.c_str());
  if (found == 0) return std::nullopt;
  const uint8_t* p = flash.data() + kGpnvOffsetIn16MiB + (found - gGpnv.Area->Base);
  const size_t length = p[GPNV_LENGTH_OFFSET] | p[GPNV_LENGTH_OFFSET + 1] << 8;
  return std::vector<uint8_t>(p + GPNV_NAME_OFFSET + name.size() + 1, p + length);
}

}  // namespace nvram_test
