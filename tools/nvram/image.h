// The flash image file and the layout of the NVRAM areas inside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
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

  // The smallest image that holds both areas.
  uint64_t RequiredImageSize() const;
  // Throws UsageError when the layout itself is unusable or the image is too small for it.
  void Validate(uint64_t imageSize) const;
  std::string Describe() const;
};

// The whole file. Throws UsageError when it cannot be read, is empty or is not a whole number of
// 4 KiB flash pages.
Bytes ReadImageFile(const std::filesystem::path &path);

// Replaces (or creates) the file atomically: a new file in the same directory, written, flushed
// to the disk, renamed over the old one, and the directory flushed. An existing file keeps its
// permission bits. Throws UsageError on failure; the old file is then unchanged.
void WriteImageFileAtomically(const std::filesystem::path &path, std::span<const uint8_t> bytes);

// Writes a small output file (export) the same way.
void WriteFileAtomically(const std::filesystem::path &path, std::span<const uint8_t> bytes);

// Reads a whole input file (set --file, import).
Bytes ReadInputFile(const std::filesystem::path &path);

}  // namespace nvram_tool
