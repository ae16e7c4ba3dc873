// The SPI side of a simulated board without the firmware: a SimHardware with the default
// processor, the SPI100 controller, and a chip model of the catalogue over its own NorFlash (or a
// given one). The flash library's state is reset on construction and destruction.
#pragma once

#include <algorithm>
#include <ostream>
#include <stdexcept>

#include <memory>
#include <optional>
#include <string>

#include "flash/spi_flash_state.h"
#include "sim/hardware_model.h"
#include "sim/nor_flash.h"
#include "sim/processor_model.h"
#include "sim/spi_controller.h"
#include "sim/spi_nor_chip.h"
#include "sim/spi_nor_parts.h"

namespace nvram_test {

inline SpiNorModel ModelNamed(const std::string& key) {
  std::optional<SpiNorModel> model = FindSpiNorModel(key);
  if (!model) throw std::invalid_argument("no chip model " + key);
  return *model;
}

class SpiBoard {
 public:
  explicit SpiBoard(const SpiNorPart& part, ProcessorModel processor = {})
      : processor_(processor), controller_(hw_, Ticks(processor)), device_(part.size),
        chip_(device_, part, Ticks(processor)) {
    gSpiFlash = SPI_FLASH_STATE{};
    processor_.Install(hw_);
    controller_.AttachChip(&chip_);
  }
  explicit SpiBoard(const std::string& key, ProcessorModel processor = {})
      : SpiBoard(ModelNamed(key).part, processor) {}
  ~SpiBoard() {
    controller_.AttachChip(nullptr);
    gSpiFlash = SPI_FLASH_STATE{};
  }

  static uint64_t Ticks(const ProcessorModel& p) { return std::max<uint64_t>(p.FrequencyMHz(), 1); }

  SimHardware& hw() { return hw_; }
  SpiController& controller() { return controller_; }
  SpiNorChip& chip() { return chip_; }
  NorFlash& device() { return device_; }
  uint64_t TicksPerMicrosecond() const { return Ticks(processor_); }

  // Commands of one opcode in the controller's log.
  size_t CountOpcode(uint8_t opcode) const {
    size_t n = 0;
    for (const auto& c : controller_.Commands()) n += c.opcode == opcode;
    return n;
  }
  // Commands in the log other than status reads.
  std::vector<SpiController::Command> CommandsBesidesStatus() const {
    std::vector<SpiController::Command> out;
    for (const auto& c : controller_.Commands()) {
      if (c.opcode != 0x05) out.push_back(c);
    }
    return out;
  }

 private:
  SimHardware hw_;
  ProcessorModel processor_;
  SpiController controller_;
  NorFlash device_;
  SpiNorChip chip_;
};

}  // namespace nvram_test

inline void PrintTo(const SpiNorModel& m, std::ostream* out) { *out << m.key; }
