// nvram create: a new image, formatted by the driver's own first boot.
#include "sim/spi_nor_parts.h"
#include "tools/nvram/command_support.h"

#include <filesystem>
#include <iostream>

#include "store/store_info.h"
#include "tools/nvram/files.h"

namespace nvram_tool {

namespace {

namespace fs = std::filesystem;

// Builds a blank flash image in memory, has a driver session format it, and only afterwards puts
// the result on disk. Create settles the layout and size and refuses unusable combinations before
// a session starts, then copies the flash out of the session and probes that copy for a loadable
// area. The target path is written only after the probe succeeds, so an earlier failure leaves an
// existing file alone.
const char kCreateHelp[] = R"(usage: nvram create IMAGE [--size SIZE] [--force] [layout options]

Makes a new image file of SIZE bytes (default: just large enough for the layout, 0x40000 with the
default layout), erased (0xFF), and boots the driver on it with flash writes enabled: finding no
valid area, the driver's load formats the area empty through its own rewrite sequence. With a
backup area that sequence leaves the backup area in use and the main area superseded, exactly as
a board's first boot does. With --defaults FILE the boot also rebuilds the store from that
defaults file.

  --size SIZE   size of the image file, a multiple of 4 KiB (default: what the layout needs, or
                the size of the --chip part)
  --force       replace an existing file
)";

int Create(const ParsedArgs &args) {
  args.ExpectPositional(1, 1, "nvram create IMAGE [--size SIZE] [--force]");
  const fs::path path = args.Positional()[0];
  if (args.Flag("scan")) throw UsageError("create --scan: there is no image to find the areas in yet");
  Layout layout = LayoutFrom(args);
  // Three sources for the size, the later one winning: the layout's need, the chip's size, then
  // --size. Validate gets the final figure, so a --size too small for the layout has to be caught
  // there.
  uint64_t size = layout.RequiredImageSize();
  if (!layout.chip.empty()) size = FindSpiNorModel(layout.chip)->part.size;
  if (auto v = args.Value("size")) size = ParseNumber(*v, "--size");
  if (size == 0 || size % Layout::kPage != 0) {
    throw UsageError("--size " + Hex(size) + " is not a non-zero multiple of the 4 KiB flash page");
  }
  // Exactly 4 GiB (0x100000000) still passes. The constant is widened to 64 bits because shifting
  // a plain int by 32 is undefined.
  if (size > (uint64_t{1} << 32)) throw UsageError("--size " + Hex(size) + " is above 4 GiB");
  // A layout off the erase pages is not power-safe; no new image gets one.
  layout.RequirePageAligned();
  layout.Validate(size);
  std::error_code ec;
  if (fs::exists(path, ec) && !args.Flag("force")) {
    throw UsageError(path.string() + " exists; --force replaces it");
  }
  if (layout.flags & TABLE_FLAG_NO_FLASH_WRITES) {
    throw UsageError("--flags has the no-flash-writes bit 0x8: the driver could not format the area");
  }
  std::optional<Bytes> defaults = DefaultsFrom(args);
  Bytes flash;
  {
    // The session lives only inside this block, so its flash has to be copied into the outer
    // buffer before the closing brace.
    DriverSession session(Bytes(static_cast<size_t>(size), 0xFF), layout, true, defaults);
    RequireSetUp(session);
    flash.assign(session.Flash().begin(), session.Flash().end());
  }
  ImageAreas areas = ProbeImage(flash, layout);
  if (areas.Loaded() == nullptr) throw RequestFailed("the driver left no valid area in the new image");
  try {
    ReplaceFileAtomically(path, flash, !args.Flag("force"));
  } catch (const UsageError &e) {
    // Covers a file that appeared after the check above: it gets the same message as there. With
    // --force, or when no such file exists, the error has another cause and passes through
    // unchanged.
    if (!fs::exists(path, ec) || args.Flag("force")) throw;
    throw UsageError(path.string() + " exists; --force replaces it");
  }
  std::cout << "created " << path.string() << ": " << Hex(size) << " bytes, " << layout.Describe() << "\n";
  std::cout << "  main area:   " << DescribeState(areas.main) << "\n";
  if (areas.backup) std::cout << "  backup area: " << DescribeState(*areas.backup) << "\n";
  std::cout << "  in use:      the " << areas.Loaded()->label << " area\n";
  return kExitOk;
}

}  // namespace

Command CreateCommand() {
  return {"create", "create IMAGE", "make an image whose NVRAM areas are formatted and empty", kCreateHelp,
          {{"size", 0, true}, {"force", 0, false}}, Create};
}

}  // namespace nvram_tool
