// nvram scan: the NVRAM areas of a whole flash dump and the layout options that open them.
#include "tools/nvram/command_support.h"

#include <iostream>

#include "tools/nvram/scan.h"

namespace nvram_tool {

namespace {

const char kScanHelp[] = R"(usage: nvram scan DUMP [--wait SECONDS]

Looks through a whole SPI flash dump for NVRAM areas: every 4 KiB page is tried as the start of
an area whose header the driver accepts, whose length fits the dump and whose first record slot
holds a record or erased flash. Prints each area found with its state, then the layout options
that open the dump: the first area as the main one, the next of its size as the backup area.
Every command takes --scan to find the layout the same way.
)";

int Scan(const ParsedArgs &args) {
  args.ExpectPositional(1, 1, "nvram scan DUMP");
  // The dump is opened directly and not through OpenImage, because the layout is what this command
  // has to find. The lock is shared, so other readers can hold the file too, and it is waited for
  // as --wait says.
  ImageFile file(args.Positional()[0], ImageFile::Lock::kShared, WaitFrom(args));
  const std::vector<FoundArea> areas = FindAreas(file.Content());
  std::cout << file.Path().string() << ": " << Hex(file.Content().size()) << " bytes, "
            << Count(areas.size(), "NVRAM area") << "\n";
  for (const FoundArea &a : areas) {
    std::cout << "  area at " << Hex(a.offset) << ", " << Hex(a.size) << " bytes: state " << HexByte(a.state) << " ("
              << StateMeaning(a.state) << ")" << (a.holdsRecords ? ", holds records" : ", no records") << "\n";
  }
  // Finding nothing is a failure for scripts, and returning here also means that
  // LayoutOfFoundAreas gets at least one area to choose from.
  if (areas.empty()) return kExitFailed;
  const Layout layout = LayoutOfFoundAreas(areas, 0);
  // Printed in the form of command-line options so that the line can be copied to another command.
  // The word "none" stands for a layout without a backup area.
  std::cout << "layout: --main-offset " << Hex(layout.mainOffset) << " --area-size " << Hex(layout.areaSize)
            << " --backup-offset " << (layout.backupOffset ? Hex(*layout.backupOffset) : std::string("none")) << "\n";
  return kExitOk;
}

}  // namespace

Command ScanCommand() {
  return {"scan", "scan DUMP", "find the NVRAM areas of a whole flash dump and the layout that opens them", kScanHelp,
          {}, Scan};
}

}  // namespace nvram_tool
