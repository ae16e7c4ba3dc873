/*
 * Draws each NVRAM area as one bar of characters and lists the byte counts behind it. FlashMap
 * takes the main area, then the backup if there is one, walks the records of an area whose header
 * is valid, and splits its size into five regions. Those regions feed both the bar and the
 * figures. An area without a valid header is drawn as one unknown block and is not walked.
 */
#include "tools/nvram/flash_map.h"

#include <cstdio>

#include "tools/nvram/check.h"

namespace nvram_tool {

namespace {

struct Region {
  char mark;
  const char *name;
  uint64_t bytes;
};

// Characters for each region, in proportion to its bytes; a region that has bytes gets at least
// one, taken from the largest.
std::string Bar(const std::vector<Region> &regions, uint64_t total, size_t width) {
  std::vector<size_t> chars;
  size_t used = 0, largest = 0;
  for (size_t i = 0; i < regions.size(); ++i) {
    // Rounds to the nearest character: 100 bytes of 0x20000 at width 64 give (6400 + 65536) /
    // 131072 = 0, which the next line raises to one.
    size_t n = total == 0 ? 0 : static_cast<size_t>((regions[i].bytes * width + total / 2) / total);
    if (n == 0 && regions[i].bytes != 0) n = 1;
    chars.push_back(n);
    used += n;
    if (regions[i].bytes > regions[largest].bytes) largest = i;
  }
  while (used > width && chars[largest] > 1) {
    --chars[largest];
    --used;
  }
  // Rounding can also fall short: three equal regions at width 4 get one character each, and the
  // first takes the fourth. Regions must not be empty, as chars is indexed here.
  while (used < width) {
    ++chars[largest];
    ++used;
  }
  std::string bar;
  for (size_t i = 0; i < regions.size(); ++i) bar.append(chars[i], regions[i].mark);
  return "[" + bar + "]";
}

std::string Percent(uint64_t part, uint64_t total) {
  char text[16];
  std::snprintf(text, sizeof(text), "%5.1f%%", total == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(total));
  return text;
}

}  // namespace

std::vector<std::string> FlashMap(std::span<const uint8_t> image, const ImageAreas &areas, size_t width) {
  std::vector<std::string> lines;
  // Pointers into areas, not copies, because the loaded area is recognised by its address below.
  std::vector<const AreaProbe *> list = {&areas.main};
  if (areas.backup) list.push_back(&*areas.backup);
  lines.push_back("flash map (one character is about " + std::to_string(areas.main.size / width) + " bytes):");
  for (const AreaProbe *area : list) {
    const std::string title = "  " + area->label + " area at " + Hex(area->offset) + " (" + StateMeaning(area->state) +
                              (area == areas.Loaded() ? ", loaded" : "") + ")";
    if (area->headerEnd == 0) {
      lines.push_back(title + ": no valid header");
      lines.push_back("  " + Bar({{'?', "", area->size}}, area->size, width));
      continue;
    }
    const StoreWalk walk = WalkArea(image, *area);
    const uint64_t header = area->FirstRecordOffset();
    const uint64_t records = walk.recordsEnd > header ? walk.recordsEnd - header : 0;
    // Bytes among the records that the walk counted neither live nor dead; they are drawn with the
    // dead ones. The comparisons keep these unsigned subtractions from wrapping below zero.
    const uint64_t other = records > walk.liveBytes + walk.deadBytes ? records - walk.liveBytes - walk.deadBytes : 0;
    const uint64_t tail = area->size > walk.recordsEnd + walk.freeBytes ? area->size - walk.recordsEnd - walk.freeBytes : 0;
    const std::vector<Region> regions = {
        {'H', "header", header},
        {'#', "live records", walk.liveBytes},
        {'x', "superseded and deleted records", walk.deadBytes + other},
        {'.', "erased", walk.freeBytes},
        {'G', "GUID table", tail},
    };
    lines.push_back(title + ":");
    lines.push_back("  " + Bar(regions, area->size, width));
    for (const Region &r : regions) {
      char line[128];
      std::snprintf(line, sizeof(line), "    %c %-31s %8llu bytes %s", r.mark, r.name,
                    static_cast<unsigned long long>(r.bytes), Percent(r.bytes, area->size).c_str());
      lines.push_back(line);
    }
  }
  return lines;
}

}  // namespace nvram_tool
