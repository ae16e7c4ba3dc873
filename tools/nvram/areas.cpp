/*
 * Examines the one or two NVRAM areas of an image and works out which one a boot would load,
 * without changing a byte. ProbeImage cuts the areas out by the layout, ProbeArea reads each
 * header and state, and PredictLoad compares the states. RequireLoadableImage then turns a missing
 * choice or a wrong volume length into a UsageError. A headerEnd of 0 marks an area without a
 * valid header throughout, and the other header fields are then left at their defaults.
 */
#include "tools/nvram/areas.h"

#include "persistence/area_header.h"
#include "store/le_bytes.h"
#include "store/variable_record.h"

namespace nvram_tool {

namespace {

// Explains a header that GetAreaHeaderEndWithin has already rejected; it does not decide validity
// itself. The first failed check gives the message, and the size check leads because the reads
// after it use fixed offsets.
std::string HeaderProblem(std::span<const uint8_t> area) {
  if (area.size() < AREA_MIN_HEADER_SIZE) return "the area is too small for a header";
  if (ReadU32(area.data() + FV_OFFSET_SIGNATURE) != FV_SIGNATURE) {
    if (ReadU32(area.data() + FV_OFFSET_SIGNATURE) == 0xFFFFFFFFu) return "erased (no firmware volume header)";
    return "no firmware volume signature \"_FVH\" at offset 40";
  }
  uint16_t headerLength = ReadU16(area.data() + FV_OFFSET_HEADER_LENGTH);
  if (headerLength != FV_HEADER_LENGTH) return "firmware volume header length " + std::to_string(headerLength) + ", not 72";
  uint16_t extOffset = ReadU16(area.data() + FV_OFFSET_EXT_HEADER_OFFSET);
  // Zero means there is no extension header, so only a nonzero offset is held to the range: 72
  // passes, 213 is reported.
  if (extOffset != 0 && (extOffset < 72 || extOffset > 212)) {
    return "extension header offset " + std::to_string(extOffset) + " outside 72..212";
  }
  if (extOffset != 0) {
    uint32_t extSize = ReadU32(area.data() + extOffset + 16);
    if (extSize < 20 || extSize > 160) return "extension header size " + std::to_string(extSize) + " outside 20..160";
  }
  return "the header does not fit the area";
}

}  // namespace

// The offset and size must lie within the image, because subspan does not check them.
AreaProbe ProbeArea(std::span<const uint8_t> image, const std::string &label, uint64_t offset, uint64_t size) {
  AreaProbe p;
  p.label = label;
  p.offset = offset;
  p.size = size;
  std::span<const uint8_t> area = image.subspan(offset, size);
  p.headerEnd = GetAreaHeaderEndWithin(area.data(), area.size());
  p.state = GetAreaStateWithin(area.data(), area.size());
  if (p.headerEnd != 0) {
    // The raw byte as stored, kept beside the logical state for messages. With a 72-byte header
    // and no extension it sits at offset 95, and records begin at 96.
    p.storedState = area[p.headerEnd + FFS_STATE_OFFSET];
    p.fvLength = ReadU64(area.data() + FV_OFFSET_LENGTH);
  } else {
    p.headerProblem = HeaderProblem(area);
    // Every byte offset is tried, since a damaged header gives no start for the records. Adding on
    // the left of the comparison keeps a very small area from wrapping the unsigned bound.
    for (size_t i = FV_HEADER_LENGTH; i + RECORD_MIN_SIZE <= area.size(); ++i) {
      if (ReadU32(area.data() + i) != RECORD_SIGNATURE) continue;
      if (p.recordSignatures++ == 0) p.firstRecordSignature = i;
    }
  }
  p.valid = IsAreaStateValid(p.state);
  return p;
}

std::string StateMeaning(uint8_t state) {
  switch (state) {
    case AREA_STATE_IN_USE:
      return "in use";
    case AREA_STATE_NOT_ADOPTED:
      return "valid, not yet adopted";
    case AREA_STATE_REBUILDING:
      return "being rebuilt (records incomplete)";
    case AREA_STATE_SUPERSEDED:
      return "superseded by a rewrite";
    case AREA_STATE_NONE:
      return "no state";
    default:
      return IsAreaStateValid(state) ? "valid (unusual state)" : "not valid (unusual state)";
  }
}

std::string DescribeState(const AreaProbe &area) {
  if (area.headerEnd == 0) return "no valid header: " + area.headerProblem;
  return "stored state " + HexByte(area.storedState) + " (state " + HexByte(area.state) + ": " + StateMeaning(area.state) +
         ")";
}

// A missing backup counts as an area with no state. If neither area qualifies, the choice stays
// None and both flags stay false.
LoadChoice PredictLoad(const AreaProbe &main, const std::optional<AreaProbe> &backup) {
  LoadChoice c;
  bool backupValid = false;
  bool useMain = PreferArea(main.state, backup ? backup->state : AREA_STATE_NONE, &backupValid);
  const AreaProbe *loaded = nullptr;
  if (useMain) {
    c.area = LoadChoice::Area::Main;
    loaded = &main;
  } else if (backupValid && backup) {
    c.area = LoadChoice::Area::Backup;
    loaded = &*backup;
  }
  if (loaded != nullptr) {
    c.adopt = loaded->state == AREA_STATE_NOT_ADOPTED;
    // The length is checked only after the choice and never switches it to the other area: a main
    // area chosen with length 0x10000 in a 0x20000 area stays chosen, with lengthMismatch set.
    c.lengthMismatch = loaded->fvLength != loaded->size;
  }
  return c;
}

ImageAreas ProbeImage(std::span<const uint8_t> image, const Layout &layout) {
  ImageAreas a;
  a.main = ProbeArea(image, "main", layout.mainOffset, layout.areaSize);
  if (layout.backupOffset) a.backup = ProbeArea(image, "backup", *layout.backupOffset, layout.areaSize);
  a.choice = PredictLoad(a.main, a.backup);
  return a;
}

void RequireLoadableImage(const ImageAreas &areas, const Layout &layout) {
  const AreaProbe *loaded = areas.Loaded();
  // The null case must throw first, because the length message below reads the loaded area.
  if (loaded == nullptr) {
    std::string text = "not an NVRAM image under this layout: main area at " + Hex(areas.main.offset) + ": " +
                       DescribeState(areas.main);
    if (areas.backup) text += "; backup area at " + Hex(areas.backup->offset) + ": " + DescribeState(*areas.backup);
    text += " (nvram create makes one; --main-offset, --area-size, --backup-offset choose another layout)";
    throw UsageError(text);
  }
  if (areas.choice.lengthMismatch) {
    throw UsageError("the " + loaded->label + " area's firmware volume length " + Hex(loaded->fvLength) + " differs from the area size " + Hex(layout.areaSize) +
                     " (see --area-size)");
  }
}

}  // namespace nvram_tool
