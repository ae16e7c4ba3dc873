// The NVRAM areas of an image as the driver's header rules see them: header validity, the state
// byte, and which area a boot would load. Nothing here changes the image.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "tools/nvram/image.h"

namespace nvram_tool {

struct AreaProbe {
  std::string label;  // "main" or "backup"
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t headerEnd = 0;  // 0: no valid header
  uint8_t storedState = 0xFF;
  uint8_t state = 0x20;  // logical state, 0x20 without a header or with an erased state byte
  uint64_t fvLength = 0;
  bool valid = false;         // the state makes it loadable
  std::string headerProblem;  // why the header is not valid
  // Without a valid header: the record signatures found in the area, and the first one's offset
  // in the area. Records behind a damaged header are variables that no boot sees.
  uint64_t recordSignatures = 0;
  uint64_t firstRecordSignature = 0;

  bool DamagedHeaderWithRecords() const { return headerEnd == 0 && recordSignatures != 0; }

  uint32_t FirstRecordOffset() const { return headerEnd == 0 ? 0 : headerEnd + 24; }
  std::span<const uint8_t> Bytes(std::span<const uint8_t> image) const { return image.subspan(offset, size); }
};

AreaProbe ProbeArea(std::span<const uint8_t> image, const std::string &label, uint64_t offset, uint64_t size);

// "in use", "superseded", ... for a logical state.
std::string StateMeaning(uint8_t state);
// "stored 0xF0 (state 0x0F: in use)" or "no valid header: ..."
std::string DescribeState(const AreaProbe &area);

struct LoadChoice {
  enum class Area { None, Main, Backup };
  Area area = Area::None;       // none: no valid area
  bool adopt = false;           // state 0x07: a boot with writes marks it in use
  bool lengthMismatch = false;  // FvLength differs from the area size: the load fails
};
LoadChoice PredictLoad(const AreaProbe &main, const std::optional<AreaProbe> &backup);

// The areas of an image under a layout.
struct ImageAreas {
  AreaProbe main;
  std::optional<AreaProbe> backup;
  LoadChoice choice;

  // The area a boot would load, or none.
  const AreaProbe *Loaded() const {
    if (choice.area == LoadChoice::Area::Main) return &main;
    if (choice.area == LoadChoice::Area::Backup && backup) return &*backup;
    return nullptr;
  }
};
ImageAreas ProbeImage(std::span<const uint8_t> image, const Layout &layout);

// Throws UsageError with a one-line explanation when no area of the image can be loaded.
void RequireLoadableImage(const ImageAreas &areas, const Layout &layout);

}  // namespace nvram_tool
