// nvram info: the layout, the state of each area and the driver's storage figures.
#include "tools/nvram/command_support.h"

#include <cstdio>
#include <iostream>

#include "tools/nvram/flash_map.h"

namespace nvram_tool {

namespace {

const char kInfoHelp[] = R"(usage: nvram info IMAGE [layout options]

Shows the SPI flash part the driver's flash library identified, the layout, the state of each area (state byte, header, which one is in use), the
QueryVariableInfo figures of the non-volatile store (NV,BS) and of the volatile store (BS), the
store's use before a compaction and the number of variables; then a map of each area drawn to
scale: header (H), the records readers use (#), superseded and deleted records (x), erased
space (.) and the GUID table (G), with their sizes. Reads only.
)";

// A failed query prints its status in place of the three figures and returns normally, so the rest
// of the report still follows.
void PrintFigures(const char *label, const StorageFigures &f) {
  if (EFI_ERROR(f.status)) {
    std::cout << label << ": QueryVariableInfo failed: " << StatusName(f.status) << "\n";
    return;
  }
  std::cout << label << ":\n"
            << "  maximum storage        " << Figure(f.maximumStorage) << "\n"
            << "  remaining storage      " << Figure(f.remainingStorage) << "\n"
            << "  maximum variable size  " << Figure(f.maximumVariableSize) << "\n";
}

void PrintArea(const AreaProbe &area, bool inUse) {
  std::cout << area.label << " area at " << Hex(area.offset) << " (flash " << Hex(DriverSession::kFlashBase + area.offset)
            << "): " << DescribeState(area);
  // A headerEnd of 0 marks an area whose header was not accepted. Its record start and FvLength
  // are left out then, and only the state and position are shown.
  if (area.headerEnd != 0) {
    std::cout << ", header valid, records from " << Hex(area.FirstRecordOffset()) << ", FvLength "
              << Hex(area.fvLength);
  }
  std::cout << (inUse ? "  [in use]" : "") << "\n";
}

// The board's SPI flash part as the driver's flash library identified it.
void PrintFlashPart(const DriverSession &s) {
  char id[16];
  // Three cases, best knowledge first: the part the flash library identified, then the chip
  // model's own ID when nothing was identified, then the bare flash size. The chip model is
  // optional in the first case too and is added only when there is one.
  if (auto part = s.FlashPart()) {
    // The ID is packed with its first byte lowest, so 0x1840EF prints as "EF 40 18", the same
    // order in which the chip model's id array is printed below.
    std::snprintf(id, sizeof id, "%02X %02X %02X", part->jedecId & 0xFF, (part->jedecId >> 8) & 0xFF,
                  (part->jedecId >> 16) & 0xFF);
    std::cout << "SPI flash: " << part->name << " (JEDEC " << id << "), " << Hex(part->size) << " bytes, erase block "
              << Hex(part->eraseBlock) << ", " << (part->programUnit == 1 ? "byte" : "page") << " programming";
    if (s.Chip()) std::cout << "; chip model " << s.Chip()->key;
    std::cout << "\n";
  } else if (s.Chip()) {
    const SpiNorPart &p = s.Chip()->part;
    std::snprintf(id, sizeof id, "%02X %02X %02X", p.id[0], p.id[1], p.id[2]);
    std::cout << "SPI flash: no part identified (chip model " << s.Chip()->key << ", JEDEC " << id << ")\n";
  } else {
    std::cout << "SPI flash: no part identified (no chip model of " << Hex(s.Flash().size())
              << " bytes; --chip names one)\n";
  }
}

int Info(const ParsedArgs &args) {
  args.ExpectPositional(1, 1, "nvram info IMAGE");
  OpenedImage img = OpenImage(args, ImageUse::kRead);
  ReadSession rs(img);
  DriverSession &s = rs.session;
  EFI_STATUS status = EFI_SUCCESS;
  // An enumeration error is kept in status and not thrown: count then covers the variables found
  // so far, and the last line of figures says why it stopped. A damaged store can thus still be
  // inspected.
  const size_t count = s.ListVariables(&status).size();
  // Empty when no area is in use. The comparisons below test for that first, so neither area is
  // then marked as in use.
  const std::optional<uint64_t> active = s.ActiveAreaOffset();

  std::cout << "image " << img.path.string() << ": " << Hex(img.bytes.size()) << " bytes at flash "
            << Hex(DriverSession::kFlashBase) << "; " << img.layout.Describe() << "; NvramFlags "
            << Hex(img.layout.flags) << "\n";
  PrintFlashPart(s);
  PrintArea(img.areas.main, active && *active == img.areas.main.offset);
  // A layout may have no backup area, so the optional is tested before it is dereferenced.
  if (img.areas.backup) PrintArea(*img.areas.backup, active && *active == img.areas.backup->offset);
  std::cout << "in use: " << AreaName(img.layout, active) << "\n";
  PrintFigures("non-volatile store (QueryVariableInfo NV,BS)",
               s.Query(EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS));
  PrintFigures("volatile store (QueryVariableInfo BS)", s.Query(EFI_VARIABLE_BOOTSERVICE_ACCESS));
  DriverSession::StoreUse use = s.NvStoreUse();
  // recordsEnd counts from the start of the area in use, and adding the area's offset turns it
  // into an image offset. For an area at 0x1000 with records ending at 0x200, the line shows
  // 0x1200.
  std::cout << "non-volatile store now:\n"
            << "  records end at         " << Hex(active.value_or(0) + use.recordsEnd) << "\n"
            << "  GUID table slots used  " << use.guidCount << "\n"
            << "  free before compaction " << Figure(use.freeNow) << "\n"
            << "variables: " << count;
  if (EFI_ERROR(status)) std::cout << " (enumeration stopped: " << StatusName(status) << ")";
  std::cout << "\n";
  // The map is drawn from the image bytes and the probed areas, not from the driver session.
  for (const std::string &line : FlashMap(img.bytes, img.areas)) std::cout << line << "\n";
  // Reached even when a query failed or the enumeration stopped, so a script must read those
  // failures from the text and not from the exit status.
  return kExitOk;
}

}  // namespace

Command InfoCommand() {
  return {"info", "info IMAGE", "the QueryVariableInfo figures and the state of each area", kInfoHelp, {}, Info};
}

}  // namespace nvram_tool
