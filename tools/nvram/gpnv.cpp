/*
 * Finds the board's record area in a whole-chip image, walks its records, and compares them with
 * the variables a driver session returns. ReadGpnvArea works on the image bytes alone and collects
 * what it finds wrong as text lines instead of throwing. GpnvOutOfStep takes that result and looks
 * up each protected variable through the session, so the area must be read first. GpnvMarkerStored
 * needs the session only.
 */
#include "tools/nvram/gpnv.h"

#include "board/board_data_hooks.h"
#include "board/gpnv_format.h"
#include "store/le_bytes.h"
#include "tools/nvram/command_support.h"
#include "tools/nvram/session.h"

namespace nvram_tool {

namespace {

// The flash shows its last byte at 0xFFFFFFFF; the area is where the chip's window shows
// 0xFF020000 itself, which takes a part of 16 MiB or more.
constexpr uint64_t kWindowTop = 0x100000000ull;
// The distance from the end of the image back to the area. With the base at 0xFF020000 it is
// 0xFE0000, so the area starts at 0x20000 in a 16 MiB image and at 0x1020000 in one of 32 MiB.
constexpr uint64_t kShownBelowTop = kWindowTop - GPNV_AREA_BASE;
constexpr uint64_t kSmallestPart = 0x1000000;

// Both ranges exclude their end, so areas that merely touch do not overlap.
bool Overlaps(uint64_t start, uint64_t size, uint64_t otherStart, uint64_t otherSize) {
  return start < otherStart + otherSize && otherStart < start + size;
}

}  // namespace

GpnvArea ReadGpnvArea(const Bytes &image, const Layout &layout) {
  GpnvArea area;
  area.size = GPNV_AREA_SIZE;
  if (image.size() < kSmallestPart) {
    area.unused = "the image (" + Hex(image.size()) + " bytes) is smaller than 16 MiB: its part does not show 0xFF020000";
    return area;
  }
  area.offset = image.size() - kShownBelowTop;
  // An overlap only sets the reason; the records are still read and returned, unlike after the
  // early return above.
  if (Overlaps(area.offset, area.size, layout.mainOffset, layout.areaSize)) {
    area.unused = "it shares bytes with the main NVRAM area";
  } else if (layout.backupOffset && Overlaps(area.offset, area.size, *layout.backupOffset, layout.areaSize)) {
    area.unused = "it shares bytes with the backup NVRAM area";
  }
  const uint64_t end = area.offset + area.size;
  uint64_t position = area.offset;
  for (;;) {
    // The header must fit before its signature is read. Anything but the signature ends the walk,
    // and the position reached becomes the free position.
    if (position + GPNV_HEADER_SIZE > end || ReadU32(&image[position]) != GPNV_SIGNATURE) break;
    GpnvRecord r;
    r.offset = position;
    r.length = ReadU16(&image[position + GPNV_LENGTH_OFFSET]);
    r.state = image[position + GPNV_STATE_OFFSET];
    // A Length of zero would repeat the same record forever, and one past the area would lead the
    // reads below outside it. Without a usable Length the next record cannot be found, so the walk
    // ends here and this record is not listed.
    if (r.length < GPNV_HEADER_SIZE || position + r.length > end) {
      area.damage.push_back(Hex(position) + "  the record Length " + Hex(r.length) +
                            (r.length < GPNV_HEADER_SIZE ? " is below the header" : " reaches past the area") +
                            ": the driver counts the area as full from here" +
                            (r.state != GPNV_STATE_LIVE && r.state != GPNV_STATE_DEAD
                                 ? " (its State " + Hex(r.state) + " is neither live nor dead: a header cut short leaves this)"
                                 : std::string()));
      area.free = end;
      return area;
    }
    uint64_t n = 0;
    // The search stops at the record's Length, so a missing terminator cannot pull in bytes of the
    // next record.
    while (GPNV_NAME_OFFSET + n < r.length && image[position + GPNV_NAME_OFFSET + n] != 0) {
      r.name.push_back(static_cast<char>(image[position + GPNV_NAME_OFFSET + n]));
      ++n;
    }
    const bool terminated = GPNV_NAME_OFFSET + n < r.length;
    if (terminated) {
      // Data is what follows the terminator up to Length: a Length of GPNV_NAME_OFFSET + 17 with
      // the name CAL1 leaves 17 - 4 - 1 = 12 bytes.
      const uint64_t data = position + GPNV_NAME_OFFSET + n + 1;
      r.dataSize = position + r.length - data;
      r.data.assign(image.begin() + static_cast<std::ptrdiff_t>(data),
                    image.begin() + static_cast<std::ptrdiff_t>(data + r.dataSize));
    }
    // The driver programs a record's State last, after its header, name and data: a State that
    // is neither live nor dead is a write that was cut (before the State went in, or while it
    // did), whose name and data may stop early too. No search takes it for a value, and the walk
    // goes on past it by its Length.
    if (r.state != GPNV_STATE_LIVE && r.state != GPNV_STATE_DEAD) {
      area.unfinished.push_back(Hex(position) + "  a record whose State " + Hex(r.state) +
                                (r.state == 0xFF ? " was never programmed" : " is torn (neither live 1 nor dead 0)") +
                                (terminated ? "" : " and whose name stops without its terminator") +
                                ": a write cut short; the driver never counts it, and its next compaction drops it");
    } else if (!terminated) {
      area.damage.push_back(Hex(position) + "  the name has no terminator inside the record");
    }
    // Unfinished and unterminated records are listed too; one without a terminator has empty data
    // and a dataSize of 0.
    area.records.push_back(r);
    position += r.length;
  }
  area.free = position;
  // One stray byte is enough, so the scan stops at the first. The free position stays where the
  // walk ended, and fullFromFree has to be read along with it.
  for (uint64_t i = position; i < end; ++i) {
    if (image[i] != 0xFF) {
      area.fullFromFree = true;
      area.unfinished.push_back(Hex(i) +
                                "  bytes that are not erased after the free position (an interrupted write): the "
                                "driver counts the area as full and compacts it at its next write");
      break;
    }
  }
  return area;
}

const char *GpnvStateName(uint8_t state) {
  return state == GPNV_STATE_LIVE ? "live" : state == GPNV_STATE_DEAD ? "dead" : "unfinished";
}

std::vector<std::string> GpnvOutOfStep(const GpnvArea &area, DriverSession &session) {
  std::vector<std::string> lines;
  const EFI_GUID *guid = nullptr;
  for (UINTN i = 0; const CHAR16 *name = BoardProtectedVariable(i, &guid); ++i) {
    VariableId id;
    id.name = std::u16string(name);
    id.guid = *guid;
    const std::string ascii = Utf16ToUtf8(id.name);
    const GpnvRecord *live = nullptr;
    size_t liveCount = 0;
    for (const GpnvRecord &r : area.records) {
      // GpnvRecord has no GUID, so a record is matched to its variable by name alone.
      if (r.state != GPNV_STATE_LIVE || r.name != ascii) continue;
      if (live == nullptr) live = &r;
      ++liveCount;
    }
    UINT32 attributes = 0;
    Bytes data;
    const EFI_STATUS status = session.GetVariable(id, &attributes, &data);
    const bool stored = status == EFI_SUCCESS;
    if (liveCount > 1) lines.push_back(ascii + ": " + std::to_string(liveCount) + " live GPNV records (the first counts)");
    // The first two tests ensure that live is not null in the last one. If both sides are missing,
    // no line is written; the attributes are not compared.
    if (stored && live == nullptr) {
      lines.push_back(ascii + ": the variable holds " + Count(data.size(), "byte") + ", the GPNV area no record");
    } else if (!stored && live != nullptr) {
      lines.push_back(ascii + ": a live GPNV record at " + Hex(live->offset) + " but no variable");
    } else if (stored && live->data != data) {
      lines.push_back(ascii + ": the variable (" + Count(data.size(), "byte") + ") differs from the GPNV record at " +
                      Hex(live->offset) + " (" + Count(live->dataSize, "byte") + ")");
    }
  }
  return lines;
}

const char kGpnvMarkerLine[] =
    "VelkGpnvGarbage  the collection marker is stored: a compaction of the GPNV area did not finish; the driver "
    "mirrors the protected variables again at its next start";

bool GpnvMarkerStored(DriverSession &session) {
  VariableId id;
  id.name = u"VelkGpnvGarbage";
  const EFI_GUID guid = GPNV_GARBAGE_GUID_INIT;
  id.guid = guid;
  Bytes value;
  // As the driver's start-up takes it: any value of four bytes or more.
  return session.GetVariable(id, nullptr, &value) == EFI_SUCCESS && value.size() >= 4;
}

}  // namespace nvram_tool
