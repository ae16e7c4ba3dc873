/*
 * Simulates an SPI flash controller as an array of byte registers plus up to two read windows onto
 * the attached chip. Setting the execute bit runs a command on the chip at once and puts the reply
 * in the FIFO, after which Busy reports a simulated delay measured on the hardware's time counter.
 * MapWindows rebuilds the windows when a chip is attached or remapping is enabled.
 */
#include "sim/spi_controller.h"

#include <stdexcept>

namespace {

constexpr uint64_t k16MiB = uint64_t{1} << 24;
constexpr uint64_t k64MiB = uint64_t{1} << 26;
constexpr uint64_t k4GiB = uint64_t{1} << 32;
constexpr uint64_t kExecuteRegister = 0x47;
constexpr uint8_t kExecuteBit = 0x80;
constexpr uint64_t kBusyRegister = 0x4C;

}  // namespace

// One window onto the chip; Map turns a window offset into a chip offset.
class SpiController::Window : public SimHardware::Device {
 public:
  Window(SpiController &owner, uint64_t base, bool remapped) : owner_(owner), base_(base), remapped_(remapped) {}

  uint64_t Read(uint64_t offset, unsigned width) override {
    uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) value |= uint64_t{Byte(offset + i)} << (8 * i);
    return value;
  }
  void Write(uint64_t, unsigned, uint64_t) override { ++owner_.windowWrites_; }

 private:
  uint8_t Byte(uint64_t offset) const {
    SpiNorChip *chip = owner_.chip_;
    if (chip == nullptr || chip->Device().PowerCut()) return 0xFF;
    const uint64_t size = chip->Part().size;
    uint64_t chipOffset;
    if (remapped_) {
      const uint64_t address = base_ + offset;
      // Address bits 24 and 25, XORed with register 0x5C, pick the 16 MiB bank: with 0x5C holding
      // 1, window offset 0x1000010 reads chip offset 0x10. Offsets past the chip read 0xFF here,
      // while the low window wraps around.
      chipOffset = ((((address >> 24) ^ owner_.regs_[0x5C]) & 3) << 24) | (address & 0xFFFFFF);
    } else {
      chipOffset = (uint64_t{owner_.LowWindowBank()} * k16MiB + offset) % size;
    }
    return chipOffset < size ? chip->Device().Bytes()[chipOffset] : 0xFF;
  }

  SpiController &owner_;
  uint64_t base_;
  bool remapped_;
};

SpiController::SpiController(SimHardware &hardware, uint64_t ticksPerMicrosecond)
    : hardware_(hardware), ticksPerUs_(ticksPerMicrosecond) {
  regs_[0x02] = kPowerOnRomAccess02;
  regs_[0x09] = kPowerOnRomAccess09;
  hardware_.AttachMmio(kBase, kSize, *this);
}

SpiController::~SpiController() {
  hardware_.Detach(*this);
  if (low_) hardware_.Detach(*low_);
  if (remapped_) hardware_.Detach(*remapped_);
}

void SpiController::AttachChip(SpiNorChip *chip) {
  chip_ = chip;
  MapWindows();
}

void SpiController::EnableRemapWindow(uint64_t base, uint8_t r5c, uint8_t r30) {
  if (base % k64MiB != 0) throw std::invalid_argument("the remapped window is 64 MiB aligned");
  SetRegister32(0x60, static_cast<uint32_t>(base));
  regs_[0x64] = static_cast<uint8_t>(base >> 32);
  regs_[0x50] |= 1;
  regs_[0x5C] = r5c;
  regs_[0x30] = r30;
  remap_ = true;
  MapWindows();
}

// Old windows are detached before they are destroyed, since the hardware was given references to
// them. Without a chip nothing is mapped.
void SpiController::MapWindows() {
  if (low_) hardware_.Detach(*low_);
  if (remapped_) hardware_.Detach(*remapped_);
  low_.reset();
  remapped_.reset();
  if (chip_ == nullptr) return;
  // The low window ends at 4 GiB, so an 8 MiB chip starts at 0xFF800000.
  const uint64_t lowSize = std::min<uint64_t>(chip_->Part().size, k16MiB);
  low_ = std::make_unique<Window>(*this, k4GiB - lowSize, false);
  hardware_.AttachMmio(k4GiB - lowSize, lowSize, *low_);
  if (remap_) {
    // The base is sampled here, so register writes to 0x60 or 0x64 move the window at the next
    // MapWindows. Register 0x5C acts immediately because Byte reads it on access.
    const uint64_t base = (uint64_t{regs_[0x64]} << 32 | Register32(0x60)) & ~(k64MiB - 1);
    remapped_ = std::make_unique<Window>(*this, base, true);
    hardware_.AttachMmio(base, k64MiB, *remapped_);
  }
}

uint32_t SpiController::Register32(uint64_t offset) const {
  return static_cast<uint32_t>(regs_[offset] | regs_[offset + 1] << 8 | regs_[offset + 2] << 16 |
                               static_cast<uint32_t>(regs_[offset + 3]) << 24);
}

void SpiController::SetRegister32(uint64_t offset, uint32_t value) {
  for (unsigned i = 0; i < 4; ++i) regs_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint8_t SpiController::LowWindowBank() const {
  if (!remap_) return 0;
  const uint8_t r30 = regs_[0x30];
  // Bits 2 and 3 of r30 decide whether bits 0 and 1 count; a clear bit forces its select bit to 1.
  // With 0x5C zero, r30 = 0x0D gives bank 1 and r30 = 0 gives bank 3.
  const uint8_t select = static_cast<uint8_t>(~((r30 >> 2) & 3) | (r30 & 3));
  return static_cast<uint8_t>((select ^ regs_[0x5C]) & 3);
}

bool SpiController::Busy() const { return stuckBusy_ || hardware_.Tsc() < busyUntil_; }

uint64_t SpiController::Read(uint64_t offset, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width && offset + i < kSize; ++i) {
    uint8_t byte = regs_[offset + i];
    // The busy state is computed on reading, so the stored bit 7 is ignored.
    if (offset + i == kExecuteRegister) byte = static_cast<uint8_t>((byte & ~kExecuteBit) | (Busy() ? kExecuteBit : 0));
    if (offset + i == kBusyRegister + 3) byte = static_cast<uint8_t>((byte & 0x7F) | (Busy() ? 0x80 : 0));
    value |= uint64_t{byte} << (8 * i);
  }
  return value;
}

void SpiController::Write(uint64_t offset, unsigned width, uint64_t value) {
  // Bytes take effect in ascending order: a 32-bit write at 0x44 stores the opcode at 0x45 before
  // 0x47 starts the command, but bytes from 0x48 up in a wider write arrive after it ran.
  for (unsigned i = 0; i < width && offset + i < kSize; ++i) {
    const uint8_t byte = static_cast<uint8_t>(value >> (8 * i));
    if (offset + i == kExecuteRegister) {
      regs_[kExecuteRegister] = byte & ~kExecuteBit;
      if ((byte & kExecuteBit) != 0) {
        if (Busy()) {
          ++dropped_;
        } else {
          Execute();
        }
      }
    } else {
      regs_[offset + i] = byte;
    }
  }
}

// The reply lands in the FIFO right behind the sent bytes, even though Busy still holds. With tx 3
// and rx 4, the opcode makes 8 bytes, so the delay is 1 + 8 / 4 = 3 microseconds. An oversized
// transfer is dropped and adds no delay.
void SpiController::Execute() {
  const uint8_t opcode = regs_[0x45];
  const uint8_t tx = regs_[0x48];
  const uint8_t rx = regs_[0x4B];
  if (size_t{tx} + rx > kFifoSize) {
    ++dropped_;
    return;
  }
  std::vector<uint8_t> sent(regs_ + kFifo, regs_ + kFifo + tx);
  const uint64_t now = hardware_.Tsc();
  std::vector<uint8_t> received(rx, 0xFF);
  if (chip_ != nullptr) received = chip_->Command(opcode, sent, rx, now);
  std::copy(received.begin(), received.end(), regs_ + kFifo + tx);
  ++commandsRun_;
  if (logging_) log_.push_back(Command{opcode, std::move(sent), rx});
  // One microsecond to start, then the bytes at about 32 MHz: four bytes a microsecond.
  busyUntil_ = now + ticksPerUs_ + (uint64_t{1} + tx + rx) * ticksPerUs_ / 4;
}
