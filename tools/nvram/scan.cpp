/*
 * Walks a flash image in page steps to collect NVRAM areas, then turns the resulting list into the
 * Layout a session opens. The list stays in image order, which decides the main and backup roles.
 */
#include "tools/nvram/scan.h"

#include "persistence/area_header.h"
#include "store/le_bytes.h"
#include "store/variable_record.h"

namespace nvram_tool {

std::vector<FoundArea> FindAreas(std::span<const uint8_t> image) {
  std::vector<FoundArea> found;
  for (uint64_t at = 0; at + Layout::kPage <= image.size();) {
    const uint8_t *p = image.data() + at;
    const uint64_t rest = image.size() - at;
    const uint64_t length = ReadU64(p + FV_OFFSET_LENGTH);
    // Bounding the length by the rest of the image comes before the calls that look further into
    // the area.
    if (ReadU32(p + FV_OFFSET_SIGNATURE) != FV_SIGNATURE || length == 0 || length > rest ||
        length % Layout::kPage != 0 || length > Layout::kMaxAreaSize) {
      at += Layout::kPage;
      continue;
    }
    const uint32_t headerEnd = GetAreaHeaderEndWithin(p, length);
    // Widened to 64 bits so that the sum cannot wrap before it is compared with length.
    const uint64_t first = static_cast<uint64_t>(headerEnd) + 24;
    if (headerEnd == 0 || first + 4 > length) {
      at += Layout::kPage;
      continue;
    }
    const uint32_t word = ReadU32(p + first);
    if (word != RECORD_SIGNATURE && word != 0xFFFFFFFFu) {
      at += Layout::kPage;
      continue;
    }
    FoundArea a;
    a.offset = at;
    a.size = length;
    a.state = GetAreaStateWithin(p, length);
    a.holdsRecords = word == RECORD_SIGNATURE;
    found.push_back(a);
    // Skips the whole area, so pages inside it are never tried as starts.
    at += length;
  }
  return found;
}

Layout LayoutOfFoundAreas(const std::vector<FoundArea> &areas, uint32_t flags) {
  if (areas.empty()) throw UsageError("no NVRAM area found in the image (see nvram scan)");
  Layout layout;
  layout.flags = flags;
  layout.mainOffset = areas[0].offset;
  layout.areaSize = areas[0].size;
  layout.backupOffset.reset();
  for (size_t i = 1; i < areas.size(); ++i) {
    // Areas of another size are passed over.
    if (areas[i].size == areas[0].size) {
      layout.backupOffset = areas[i].offset;
      break;
    }
  }
  return layout;
}

}  // namespace nvram_tool
