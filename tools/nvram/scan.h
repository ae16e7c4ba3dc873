// NVRAM areas found in a whole flash dump by their area headers: every 4 KiB page is tried as
// the start of an area whose header the driver would accept, whose firmware volume length fits
// the dump, and whose first record slot holds a record or erased flash. Firmware volumes of
// code fail the last test.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tools/nvram/image.h"

namespace nvram_tool {

struct FoundArea {
  uint64_t offset = 0;
  uint64_t size = 0;  // the header's FvLength
  uint8_t state = 0;  // logical state
  bool holdsRecords = false;
};

std::vector<FoundArea> FindAreas(std::span<const uint8_t> image);

// The layout that opens the areas found: the first area as the main one, the next of the same
// size as the backup area (or none). Throws UsageError when no area is found.
Layout LayoutOfFoundAreas(const std::vector<FoundArea> &areas, uint32_t flags);

}  // namespace nvram_tool
