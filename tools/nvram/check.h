// The record walk of `nvram check`: every record of a store image judged with the driver's own
// record and traversal functions, reporting what a reader would skip or lose. The image is read
// from a private copy and never changed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tools/nvram/areas.h"

namespace nvram_tool {

struct Finding {
  enum class Kind {
    Damaged,     // bytes that should be a record but fail the record rules, broken links, erased GUIDs
    Unfinished,  // a write that stopped early: a record cut short, a data-only record never linked
  };
  Kind kind;
  uint64_t offset;  // from the start of the image file
  std::string text;
};

struct StoreWalk {
  std::string label;
  uint64_t base = 0;  // image offset of the store image
  uint64_t records = 0;
  uint64_t liveVariables = 0;
  uint64_t deletedVariables = 0;
  uint64_t supersededValues = 0;  // records of live chains before their last record
  uint64_t liveBytes = 0;  // the records that readers use: heads of live variables and their values
  uint64_t deadBytes = 0;  // the other records: superseded values, deleted variables, unlinked updates
  uint64_t recordsEnd = 0;        // the store's free pointer, from the store image's start
  int guidCount = 0;
  uint64_t freeBytes = 0;  // between the free pointer and the GUID table
  std::vector<Finding> findings;
  std::vector<StoreWalk> defaults;  // the defaults images held by this store
};

// Walks the records of an area (whose header is valid) as the non-volatile store of a boot would
// see them, and the defaults images it holds.
StoreWalk WalkArea(std::span<const uint8_t> image, const AreaProbe &area);

}  // namespace nvram_tool
