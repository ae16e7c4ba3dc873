/*
 * Checks and describes where the NVRAM areas lie in an image. Validate refuses a layout that
 * cannot be used, while an offset off the erase pages passes it and is only mentioned by Describe.
 * RequirePageAligned is the strict check for callers that need one.
 */
#include "tools/nvram/image.h"

#include "persistence/store_setup.h"

namespace nvram_tool {

namespace {

void CheckPageMultiple(uint64_t value, const char *what) {
  if (value % Layout::kPage != 0) {
    throw UsageError(std::string(what) + " " + Hex(value) + " is not a multiple of the 4 KiB flash page (0x1000)");
  }
}

// Both areas have the same size, so one size serves; adjacent areas do not overlap.
bool Overlap(uint64_t a, uint64_t b, uint64_t size) { return a < b + size && b < a + size; }

}  // namespace

// The areas may lie in either order, so the higher end counts: the default layout ends at 0x20000
// + 0x20000 = 0x40000.
uint64_t Layout::RequiredImageSize() const {
  uint64_t end = mainOffset + areaSize;
  if (backupOffset && *backupOffset + areaSize > end) end = *backupOffset + areaSize;
  return end;
}

bool Layout::PageAligned() const {
  return AreaLayoutIsPageAligned(mainOffset, backupOffset.value_or(0), areaSize);
}

void Layout::RequirePageAligned() const {
  CheckPageMultiple(mainOffset, "main area offset");
  CheckPageMultiple(areaSize, "area size");
  if (backupOffset) CheckPageMultiple(*backupOffset, "backup area offset");
}

void Layout::Validate(uint64_t imageSize) const {
  if (areaSize < kPage) throw UsageError("area size " + Hex(areaSize) + ": an NVRAM area needs at least one 4 KiB page");
  if (areaSize > kMaxAreaSize) throw UsageError("area size " + Hex(areaSize) + " is above the largest supported (0x1000000)");
  if (backupOffset) {
    if (Overlap(mainOffset, *backupOffset, areaSize)) {
      throw UsageError("the main area (" + Hex(mainOffset) + ") and the backup area (" + Hex(*backupOffset) +
                       ") overlap for area size " + Hex(areaSize));
    }
  }
  // Comes before RequiredImageSize: with offsets limited like this and sizes up to 0x1000000,
  // offset plus size cannot wrap to a small number that would pass the size test.
  if (mainOffset > UINT64_MAX / 4 || (backupOffset && *backupOffset > UINT64_MAX / 4)) {
    throw UsageError("area offset out of range");
  }
  if (imageSize < RequiredImageSize()) {
    throw UsageError("image too small for the layout: it has " + Hex(imageSize) + " bytes, the layout (" + Describe() +
                     ") needs " + Hex(RequiredImageSize()));
  }
}

std::string Layout::Describe() const {
  std::string text = "main area at " + Hex(mainOffset) + ", ";
  text += backupOffset ? "backup area at " + Hex(*backupOffset) : std::string("no backup area");
  text += ", area size " + Hex(areaSize);
  if (!PageAligned()) text += " (not on 4 KiB erase pages: not power-safe)";
  return text;
}

}  // namespace nvram_tool
