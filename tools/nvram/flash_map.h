// The picture of the flash in nvram info: each area drawn to scale in one line of the terminal,
// its header, the records readers use, the superseded and deleted records, the erased space and
// the GUID table, with the figures beside it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tools/nvram/areas.h"

namespace nvram_tool {

// The lines of the map of the image's areas, Width characters across.
std::vector<std::string> FlashMap(std::span<const uint8_t> image, const ImageAreas &areas, size_t width = 64);

}  // namespace nvram_tool
