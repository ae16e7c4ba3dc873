// The board's GPNV record area as the nvram tool reads it from an image: where the area lies in a
// whole-chip image, its records, its free position and what is wrong with it, and how its live
// records compare with the protected board variables, and whether a compaction was left unfinished.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/nvram/image.h"
#include "tools/nvram/text.h"

namespace nvram_tool {

class DriverSession;

struct GpnvRecord {
  uint64_t offset = 0;  // image offset
  std::string name;
  uint8_t state = 0;
  uint16_t length = 0;
  uint64_t dataSize = 0;
  Bytes data;
};

struct GpnvArea {
  // Empty when the image has a GPNV area the driver writes; else why not.
  std::string unused;
  uint64_t offset = 0;  // image offset of the area (0xFF020000 in the processor's window)
  uint64_t size = 0;
  std::vector<GpnvRecord> records;
  uint64_t free = 0;  // image offset of the free position; offset + size when the area is full
  // The bytes after the free position are not all erased: the driver counts the area as full.
  bool fullFromFree = false;
  std::vector<std::string> damage;    // "0x20010  the record Length 3 is below the header"
  // Writes cut short: records that never became live, bytes after the free position.
  std::vector<std::string> unfinished;
};

// "live", "dead", or "unfinished" for a State that is neither (a record whose write was cut
// before its State was programmed, or while it was).
const char *GpnvStateName(uint8_t state);

// Reads the GPNV area of Image under Layout (the NVRAM areas of the layout must not share a byte
// with it, as the driver then leaves it alone).
GpnvArea ReadGpnvArea(const Bytes &image, const Layout &layout);

// The differences between the live records and the protected board variables that Session reads,
// one line each ("CAL1: the variable holds 16 bytes, the GPNV record 12").
std::vector<std::string> GpnvOutOfStep(const GpnvArea &area, DriverSession &session);

// Whether Session reads the collection marker VelkGpnvGarbage as the driver's start-up takes it
// (a compaction of the area did not finish), and the line that says so, to follow "unfinished ".
// The session must be one of the store set-up alone: the driver's image entry acts on the marker
// (mirrors the variables again and deletes it) before anyone could read what the image holds.
bool GpnvMarkerStored(DriverSession &session);
extern const char kGpnvMarkerLine[];

}  // namespace nvram_tool
