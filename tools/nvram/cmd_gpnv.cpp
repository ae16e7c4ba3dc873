// nvram gpnv: the records of the board's GPNV area and its free position; never writes.
#include <iostream>

#include "tools/nvram/command_support.h"
#include "tools/nvram/gpnv.h"

namespace nvram_tool {

namespace {

const char kGpnvHelp[] = R"(usage: nvram gpnv IMAGE [layout options]

Lists the records of the board's GPNV area, the 64 KiB at 0xFF020000 in the processor's flash
window: 0xFE0000 bytes below the end of a whole-chip image of 16 MiB or more (offset 0x20000 of a
16 MiB image). For each record: its image offset, name, state (live or dead), Length and data
size; then the free position, damage and unfinished writes. The driver keeps the area only when
it shares no byte with the NVRAM areas of the layout; the listing says when it does not.
Exit status 1 when the area is damaged, 2 when the image has no GPNV area.
)";

int Gpnv(const ParsedArgs &args) {
  args.ExpectPositional(1, 1, "nvram gpnv IMAGE");
  OpenedImage img = OpenImage(args, ImageUse::kRead, false);
  const GpnvArea area = ReadGpnvArea(img.bytes, img.layout);
  if (area.offset == 0) throw UsageError("no GPNV area: " + area.unused);
  std::cout << "GPNV area at " << Hex(area.offset) << ", " << Hex(area.size) << " bytes";
  if (!area.unused.empty()) std::cout << "; not kept by the driver: " << area.unused;
  std::cout << "\n";
  char line[200];
  std::snprintf(line, sizeof line, "  %-10s %-16s %-5s %7s %9s\n", "offset", "name", "state", "length", "data size");
  std::cout << line;
  for (const GpnvRecord &r : area.records) {
    const char *state = r.state == 1 ? "live" : r.state == 0 ? "dead" : "?";
    std::snprintf(line, sizeof line, "  %-10s %-16s %-5s %7u %9llu\n", Hex(r.offset).c_str(), r.name.c_str(), state,
                  static_cast<unsigned>(r.length), static_cast<unsigned long long>(r.dataSize));
    std::cout << line;
  }
  std::cout << Count(area.records.size(), "record") << "; free position " << Hex(area.free);
  if (area.free == area.offset + area.size) std::cout << " (the area is full)";
  std::cout << ", " << Figure(area.offset + area.size - area.free) << " bytes free\n";
  for (const std::string &d : area.damage) std::cout << "damaged    " << d << "\n";
  for (const std::string &u : area.unfinished) std::cout << "unfinished " << u << "\n";
  return area.damage.empty() ? kExitOk : kExitFailed;
}

}  // namespace

Command GpnvCommand() {
  return {"gpnv", "gpnv IMAGE", "list the records of the board's GPNV area and its free position", kGpnvHelp, {},
          Gpnv};
}

}  // namespace nvram_tool
