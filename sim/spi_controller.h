// The FCH SPI100 controller of the simulated board, a device over its register block at
// 0xFEC10000, with the SPI NOR chip behind it and the chip's memory-mapped windows.
//
// Registers (offsets from the base):
//   0x45 opcode, 0x48 bytes sent after it, 0x4B bytes to receive, FIFO from 0x80 (the received
//   bytes follow the sent ones); writing bit 7 of 0x47 runs the command against the chip, and
//   bit 7 of 0x47 and bit 31 of 0x4C read 1 until the command's modelled time (one microsecond
//   plus the bytes clocked at about 32 MHz) has passed on the time-stamp counter
//   0x02 (bits 6-7) and 0x09 (the write-enable opcode while writing is locked): ROM access
//   0x30, 0x50 (bit 0: remapping enabled), 0x5C, 0x60 (32 bits), 0x64: address mapping
// Every other byte of the block reads back what was last written (0 at power-on). A command
// written while the controller is busy is dropped; a command whose bytes overrun the FIFO is
// dropped and counted.
//
// Windows: min(size, 16 MiB) bytes of the chip show read-only just below 4 GiB: bank 0, or with
// remapping the bank that R30 selects (bits 3-2 inverted, OR bits 1-0) permuted by R5C; and with
// EnableRemapWindow the 64 MiB remapped window shows the chip in 16 MiB banks permuted by R5C.
// Offsets past the chip alias into it, as the address lines above its size are not decoded. Reads through them see the chip's content directly; writes to
// them are counted and reach nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/hardware_model.h"
#include "sim/spi_nor_chip.h"

class SpiController : public SimHardware::Device {
 public:
  static constexpr uint64_t kBase = 0xFEC10000;
  static constexpr uint64_t kSize = 0x100;
  static constexpr uint64_t kFifo = 0x80;
  static constexpr size_t kFifoSize = 0x48;
  static constexpr uint8_t kPowerOnRomAccess02 = 0x00;
  static constexpr uint8_t kPowerOnRomAccess09 = 0x06;

  struct Command {
    uint8_t opcode;
    std::vector<uint8_t> sent;
    uint8_t rxCount;
  };

  // Attaches itself over its register block of Hardware; TicksPerMicrosecond converts the
  // time-stamp counter into time.
  SpiController(SimHardware &hardware, uint64_t ticksPerMicrosecond);
  ~SpiController() override;

  // The chip on the bus (none: nothing answers, every received byte is 0xFF), and its windows.
  void AttachChip(SpiNorChip *chip);
  SpiNorChip *Chip() { return chip_; }
  // Sets R60/R64 to Base (64 MiB aligned), R50 bit 0, R5C and R30 (by default selecting bank 0
  // for the window below 4 GiB), and maps the remapped window.
  void EnableRemapWindow(uint64_t base, uint8_t r5c = 0, uint8_t r30 = 0x0C);
  // The 16 MiB bank the window below 4 GiB shows.
  uint8_t LowWindowBank() const;

  uint8_t Register8(uint64_t offset) const { return regs_[offset]; }
  uint32_t Register32(uint64_t offset) const;
  void SetRegister8(uint64_t offset, uint8_t value) { regs_[offset] = value; }
  void SetRegister32(uint64_t offset, uint32_t value);

  void SetTicksPerMicrosecond(uint64_t ticks) { ticksPerUs_ = ticks; }
  // The controller stays busy (bit 31 of 0x4C) for ever.
  void StickBusy() { stuckBusy_ = true; }

  // Commands run against the chip, in order (recorded unless switched off), and counts.
  const std::vector<Command> &Commands() const { return log_; }
  void ClearCommands() { log_.clear(); }
  void SetLogging(bool on) { logging_ = on; }
  uint64_t CommandsRun() const { return commandsRun_; }
  uint64_t DroppedCommands() const { return dropped_; }
  uint64_t IgnoredWindowWrites() const { return windowWrites_; }

  uint64_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint64_t value) override;

 private:
  class Window;
  bool Busy() const;
  void Execute();
  void MapWindows();

  SimHardware &hardware_;
  uint64_t ticksPerUs_;
  uint8_t regs_[kSize] = {};
  SpiNorChip *chip_ = nullptr;
  uint64_t busyUntil_ = 0;
  bool stuckBusy_ = false;
  std::vector<Command> log_;
  bool logging_ = true;
  uint64_t commandsRun_ = 0;
  uint64_t dropped_ = 0;
  uint64_t windowWrites_ = 0;
  bool remap_ = false;
  std::unique_ptr<Window> low_;
  std::unique_ptr<Window> remapped_;
};
