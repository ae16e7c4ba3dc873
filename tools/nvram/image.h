// The layout of the NVRAM areas inside a flash image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/nvram/text.h"

namespace nvram_tool {

// Where the areas lie in the image (offsets from the start of the file) and the configuration
// bits handed to the driver in the set-up HOB.
struct Layout {
  static constexpr uint64_t kDefaultAreaSize = 0x20000;
  static constexpr uint64_t kPage = 0x1000;
  static constexpr uint64_t kMaxAreaSize = 0x1000000;  // chain links are 24-bit offsets

  uint64_t mainOffset = 0;
  uint64_t areaSize = kDefaultAreaSize;
  std::optional<uint64_t> backupOffset = kDefaultAreaSize;  // none: no backup area
  uint32_t flags = 0;
  std::string chip;  // --chip: the SPI flash part of the board; empty: a Winbond 25Q of the image's size

  // The smallest image that holds both areas.
  uint64_t RequiredImageSize() const;
  // Throws UsageError when the layout itself is unusable or the image is too small for it.
  // Areas off the 4 KiB erase pages are usable (the driver runs them), but not power-safe.
  void Validate(uint64_t imageSize) const;
  // Whether both areas start and end on 4 KiB erase pages (the driver's own rule).
  bool PageAligned() const;
  // Throws UsageError naming the first offset or size that is off the erase pages.
  void RequirePageAligned() const;
  // The layout in words; one off the erase pages says it is not power-safe.
  std::string Describe() const;
};

}  // namespace nvram_tool
