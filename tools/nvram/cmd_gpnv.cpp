// nvram gpnv: the records of the board's GPNV area and its free position; never writes.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "tools/nvram/command_support.h"
#include "tools/nvram/gpnv.h"

namespace nvram_tool {

namespace {

const char kGpnvHelp[] = R"(usage: nvram gpnv IMAGE [layout options]

Lists the records of the board's GPNV area, the 64 KiB at 0xFF020000 in the processor's flash
window: 0xFE0000 bytes below the end of a whole-chip image of 16 MiB or more (offset 0x20000 of a
16 MiB image). For each record: its image offset, name, state, Length and data size; then the
free position, damage and unfinished writes. The state is live, dead (superseded or deleted) or
unfinished: the driver programs a record's State last, so a record whose write was cut keeps a
State that is neither 1 nor 0; the driver never counts it, and its next compaction drops it.
  damaged     a Length below the header or past the area, a live or dead record's name without
              its terminator: the driver counts the area as full from a bad Length on
  unfinished  records that never became live, bytes after the free position that are not erased
              (the driver counts the area as full and compacts it at its next write), and the
              collection marker VelkGpnvGarbage when it is stored (a compaction did not finish;
              the driver mirrors the protected variables again at its next start)
The driver keeps the area only when it shares no byte with the NVRAM areas of the layout; the
listing says when it does not. The image is never written.
Exit status 1 when the area is damaged, 2 when the image has no GPNV area.
)";

// A record's name as printable text: bytes outside printable ASCII (the erased bytes of a name
// whose write was cut, say) as \xNN.
std::string Shown(const std::string &name) {
  // An empty name gives an empty string. The result can be up to four times as long as the name,
  // since one escaped byte becomes four characters.
  std::string text;
  for (const char c : name) {
    // Plain char may be signed, so a byte of 0xFF could fail the range test as a negative number
    // and reach snprintf as FFFFFFFF. Through unsigned char it stays 255 and prints as \xFF: four
    // characters and the terminator, within the eight of the buffer.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      text.push_back(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      text += escaped;
    }
  }
  return text;
}

// Whether the image stores the collection marker, read by a read-only boot of the store set-up
// alone, which leaves the marker as the image holds it; none when no NVRAM area can be loaded.
std::optional<bool> MarkerInImage(const OpenedImage &img) {
  // These tests come before the session is built, so an image without a loadable area, or with a
  // length mismatch, gives "not looked for" and not a false "marker absent".
  if (img.areas.Loaded() == nullptr || img.areas.choice.lengthMismatch) return std::nullopt;
  DriverSession session(img.bytes, img.layout, false, img.defaults);
  if (EFI_ERROR(session.SetupStatus())) return std::nullopt;
  return GpnvMarkerStored(session);
}

// The listing comes from the raw image bytes through ReadGpnvArea, so it works even where no NVRAM
// area can be loaded. Only the marker at the end needs a driver session.
int Gpnv(const ParsedArgs &args) {
  args.ExpectPositional(1, 1, "nvram gpnv IMAGE");
  OpenedImage img = OpenImage(args, ImageUse::kRead, false);
  const GpnvArea area = ReadGpnvArea(img.bytes, img.layout);
  // An offset of 0 means that the image has no GPNV area, and area.unused then holds the reason.
  // With any other offset the same field says why the driver does not keep an area that does
  // exist.
  if (area.offset == 0) throw UsageError("no GPNV area: " + area.unused);
  std::cout << "GPNV area at " << Hex(area.offset) << ", " << Hex(area.size) << " bytes";
  if (!area.unused.empty()) std::cout << "; not kept by the driver: " << area.unused;
  std::cout << "\n";
  char line[200];
  std::snprintf(line, sizeof line, "  %-10s %-16s %-10s %7s %9s\n", "offset", "name", "state", "length", "data size");
  std::cout << line;
  for (const GpnvRecord &r : area.records) {
    // The casts make the arguments match %u and %llu, as a variadic call does not convert them. A
    // long escaped name widens its column, and snprintf cuts the row at the buffer size at worst.
    std::snprintf(line, sizeof line, "  %-10s %-16s %-10s %7u %9llu\n", Hex(r.offset).c_str(), Shown(r.name).c_str(),
                  GpnvStateName(r.state), static_cast<unsigned>(r.length),
                  static_cast<unsigned long long>(r.dataSize));
    std::cout << line;
  }
  std::cout << Count(area.records.size(), "record") << "; free position " << Hex(area.free);
  // area.free is an image offset, not an offset into the area. With the area at 0x20000 and
  // 0x10000 bytes long, a free position of 0x30000 is its end and leaves 0 bytes free.
  if (area.free == area.offset + area.size) {
    std::cout << " (the area is full)";
  } else if (area.fullFromFree) {
    std::cout << " (the driver counts the area as full: the bytes after it are not all erased)";
  }
  std::cout << ", " << Figure(area.offset + area.size - area.free) << " bytes free\n";
  for (const std::string &d : area.damage) std::cout << "damaged    " << d << "\n";
  for (const std::string &u : area.unfinished) std::cout << "unfinished " << u << "\n";
  // The marker matters only for an area the driver keeps, so no session is started for one it
  // leaves alone.
  if (area.unused.empty()) {
    const std::optional<bool> marker = MarkerInImage(img);
    if (!marker) {
      std::cout << "no NVRAM area can be loaded: the collection marker VelkGpnvGarbage was not looked for\n";
    } else if (*marker) {
      std::cout << "unfinished " << kGpnvMarkerLine << "\n";
    }
  }
  // Damage alone changes the exit status: unfinished records or a stored marker are listed, yet
  // the command still succeeds.
  return area.damage.empty() ? kExitOk : kExitFailed;
}

}  // namespace

Command GpnvCommand() {
  return {"gpnv", "gpnv IMAGE", "list the records of the board's GPNV area and its free position", kGpnvHelp, {},
          Gpnv};
}

}  // namespace nvram_tool
