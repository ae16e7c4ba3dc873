/*
 * Runs SPI flash commands against a NorFlash. Command first settles power loss, counting, status
 * reads and busy time, in that order, and then picks the action from the opcode and the part's
 * description. Program and Erase need the write-enable latch set by an earlier command, use it up
 * and start a busy time. Time is known only from the counter value passed with each command, so
 * nothing runs in the background.
 */
#include "sim/spi_nor_chip.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

constexpr uint64_t k16MiB = uint64_t{1} << 24;

constexpr uint8_t kReadStatus = 0x05;
constexpr uint8_t kWriteEnable = 0x06;
constexpr uint8_t kWriteDisable = 0x04;
constexpr uint8_t kEnableWriteStatus = 0x50;
constexpr uint8_t kWriteStatus = 0x01;
constexpr uint8_t kRead = 0x03;
constexpr uint8_t kRead4 = 0x13;
constexpr uint8_t kProgram = 0x02;
constexpr uint8_t kProgram4 = 0x12;
constexpr uint8_t kErase4K4 = 0x21;
constexpr uint8_t kErase64K4 = 0xDC;
constexpr uint8_t kEnterFourByte = 0xB7;
constexpr uint8_t kJedecId = 0x9F;

}  // namespace

SpiNorChip::SpiNorChip(NorFlash &device, SpiNorPart part, uint64_t ticksPerMicrosecond)
    : device_(device), part_(std::move(part)), ticksPerUs_(ticksPerMicrosecond) {
  // Reads index the device's bytes with addresses reduced modulo part_.size, so a smaller device
  // would be read past its end.
  if (device.Size() != part_.size) throw std::invalid_argument("the flash device is not the part's size");
}

UINT8 SpiNorChip::Status(uint64_t now) const {
  return static_cast<UINT8>(status_ | (writeEnabled_ ? 0x02 : 0) | (Busy(now) ? 0x01 : 0));
}

uint64_t SpiNorChip::CommandsWithOpcode(uint8_t opcode) const {
  auto it = byOpcode_.find(opcode);
  return it == byOpcode_.end() ? 0 : it->second;
}

// The address comes most significant byte first and is then reduced to the chip: 12 34 56 gives
// 0x123456, which a 1 MiB part takes as 0x23456. Length tells the caller where the data starts.
bool SpiNorChip::TakeAddress(std::span<const uint8_t> sent, bool fourByte, uint64_t *address, size_t *length) const {
  const size_t n = fourByte ? 4 : 3;
  if (sent.size() < n) return false;
  uint64_t a = 0;
  for (size_t i = 0; i < n; ++i) a = (a << 8) | sent[i];
  *address = a % part_.size;
  *length = n;
  return true;
}

std::vector<uint8_t> SpiNorChip::Command(uint8_t opcode, std::span<const uint8_t> sent, size_t rxCount, uint64_t now) {
  std::vector<uint8_t> rx(rxCount, 0xFF);
  if (device_.PowerCut()) return std::vector<uint8_t>(rxCount, deadAnswer_);
  ++commands_;
  ++byOpcode_[opcode];
  // The command that crosses the limit is counted but not run. With 10 commands seen and a cut set
  // after 2 more, 11 and 12 run and 13 cuts the power; status polls and ignored commands use up
  // the allowance too.
  if (commands_ > cutAfter_) {
    device_.CutPower();
    return std::vector<uint8_t>(rxCount, deadAnswer_);
  }
  if (opcode == kReadStatus) {
    std::fill(rx.begin(), rx.end(), Status(now));
    return rx;
  }
  if (Busy(now)) return rx;  // a part busy writing ignores everything but status reads

  // Strictly above: three address bytes reach all of a 16 MiB part, so such a part ignores the
  // 4-byte opcodes.
  const bool big = part_.size > k16MiB;
  if (opcode == kJedecId && part_.answersJedecId) {
    for (size_t i = 0; i < rxCount; ++i) rx[i] = part_.id[i % 3];
  } else if ((opcode == 0x90 || opcode == 0xAB) && part_.answersLegacyId) {
    for (size_t i = 0; i < rxCount; ++i) rx[i] = part_.id[i % 2];
  } else if (opcode == kWriteEnable) {
    writeEnabled_ = true;
  } else if (opcode == kWriteDisable) {
    writeEnabled_ = false;
  } else if (opcode == kEnableWriteStatus) {
    writeStatusEnabled_ = true;
  } else if (opcode == kWriteStatus) {
    if ((writeEnabled_ || writeStatusEnabled_) && !sent.empty()) {
      status_ = sent[0] & 0xFC;
      HoldBusy(now, kWriteStatusUs);
    }
    // Both latches drop even when the write was refused or carried no byte.
    writeEnabled_ = writeStatusEnabled_ = false;
  } else if (opcode == kRead || (opcode == kRead4 && big)) {
    uint64_t address;
    size_t n;
    if (TakeAddress(sent, fourByte_ || opcode == kRead4, &address, &n)) {
      auto bytes = device_.Bytes();
      // A read runs on past the end to address 0: four bytes from 0xFFFFE of a 1 MiB part come
      // from 0xFFFFE, 0xFFFFF, 0 and 1.
      for (size_t i = 0; i < rxCount; ++i) rx[i] = bytes[(address + i) % part_.size];
    }
  } else if (opcode == kProgram || (opcode == kProgram4 && big)) {
    Program(sent, fourByte_ || opcode == kProgram4, now);
  } else if (opcode == kEnterFourByte && big) {
    fourByte_ = true;
  } else if (opcode == part_.exitFourByteOpcode && big) {
    fourByte_ = false;
  } else if (opcode != 0 && opcode == part_.modeRegisterOpcode) {
    std::fill(rx.begin(), rx.end(), fourByte_ ? part_.modeRegisterMask : 0);
  } else if (auto it = part_.erases.find(opcode); it != part_.erases.end()) {
    Erase(it->second, sent, fourByte_, now);
  } else if (big && (opcode == kErase4K4 || opcode == kErase64K4)) {
    // The 4-byte forms borrow the block size of the part's 3-byte opcode, so 0xDC erases 256 KiB
    // on a part whose 0xD8 does; without that opcode the command is ignored.
    auto it3 = part_.erases.find(opcode == kErase4K4 ? 0x20 : 0xD8);
    if (it3 != part_.erases.end()) Erase(it3->second, sent, true, now);
  }
  return rx;
}

void SpiNorChip::Program(std::span<const uint8_t> sent, bool fourByte, uint64_t now) {
  uint64_t address;
  size_t n;
  if (!writeEnabled_ || !TakeAddress(sent, fourByte, &address, &n)) return;
  // A command cut short in its address leaves the latch set, while a complete address uses it up
  // even if protection or missing data then stops the program.
  writeEnabled_ = false;
  std::span<const uint8_t> data = sent.subspan(n);
  if (data.empty() || Protected()) return;
  ++programs_;
  HoldBusy(now, part_.programsBytes ? kByteProgramUs : kPageProgramUs);
  if (failPrograms_ > 0) {
    --failPrograms_;
    return;
  }
  if (part_.programsBytes) {
    device_.Program(address, data.first(1));
    return;
  }
  // A page program keeps to its page: the address wraps to the start of the page, and of more
  // than a page of data only the last page's worth is kept.
  if (data.size() > kPageSize) {
    const uint64_t page = address / kPageSize * kPageSize;
    // For 300 bytes sent to column 16, the first 44 are lost and the last 256 start at column (16
    // + 300 - 256) % 256 = 60, where the first kept byte would have landed.
    address = page + (address % kPageSize + data.size() - kPageSize) % kPageSize;
    data = data.last(kPageSize);
  }
  const uint64_t column = address % kPageSize;
  const size_t first = std::min<size_t>(data.size(), kPageSize - column);
  device_.Program(address, data.first(first));
  // 32 bytes at 0x12F0 put 16 there and the other 16 at 0x1200.
  if (first < data.size()) device_.Program(address - column, data.subspan(first));
}

void SpiNorChip::Erase(uint32_t block, std::span<const uint8_t> sent, bool fourByte, uint64_t now) {
  uint64_t address;
  size_t n;
  if (!writeEnabled_ || !TakeAddress(sent, fourByte, &address, &n)) return;
  writeEnabled_ = false;
  if (Protected()) return;
  ++erases_;
  HoldBusy(now, block <= 0x1000 ? kSmallEraseUs : block <= 0x10000 ? kBlockEraseUs : kLargeEraseUs);
  if (failErases_ > 0 && block >= failEraseMinBlock_) {
    // Only erases of at least failEraseMinBlock_ bytes count down: after FailErases(1, 0x10000, 2)
    // two 64 KiB erases work and the third fails, however many 4 KiB erases come between.
    if (failErasesAfter_ > 0) {
      --failErasesAfter_;
    } else {
      --failErases_;
      return;
    }
  }
  const uint64_t start = address / block * block;
  if (block % NorFlash::kPageSize == 0) {
    device_.Erase(start, block);
  } else {
    // Sub-page erase blocks (256-byte page erase): below the NorFlash's granularity.
    std::memset(device_.MutableBytes().data() + start, 0xFF, block);
  }
}
