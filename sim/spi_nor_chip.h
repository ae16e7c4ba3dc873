// An SPI NOR flash chip on the simulated board: the command set a part of the flash part table
// speaks, over a NorFlash device that holds its content. The same NorFlash may also sit behind
// the flash access protocol (sim/flash_access.h), so a write through either road is seen by the
// other: a board image is one chip image.
//
// What is modelled, as on real parts:
//   0x9F (and 0x90 / 0xAB on parts that answer them)  identification bytes, repeated
//   0x05 status register (bit 0 write in progress, bit 1 write-enable latch, protection bits),
//   0x06 / 0x04 write enable / disable, 0x50 enable write status (SST), 0x01 write status
//   0x03 / 0x13 read, 0x02 / 0x12 program (page parts wrap at the 256-byte page boundary; byte
//   parts program the first data byte only), the part's erase opcodes with their block sizes and
//   the 4-byte forms 0x21 / 0xDC on parts above 16 MiB
//   0xB7 / the part's exit opcode enter and leave 4-byte addressing, and the part's register that
//   shows the address mode
// A program or erase without the write-enable latch does nothing; any protection bit set makes
// the whole chip read-only (a simplification: real parts protect a range). Program, erase and
// write status hold write-in-progress for a modelled time measured on the time-stamp counter of
// the live SimHardware; while it is set the chip answers only status reads and ignores the rest.
// Programming clears bits only and erasing sets a block to 0xFF, through the NorFlash.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "sim/nor_flash.h"

// What a chip is: its identification and the command set it understands.
struct SpiNorPart {
  std::string name;                      // the part table's name of its group row
  uint8_t id[3] = {0xFF, 0xFF, 0xFF};    // manufacturer, memory type, capacity
  uint64_t size = 0;                     // bytes
  bool answersJedecId = true;            // 0x9F
  bool answersLegacyId = false;          // 0x90 and 0xAB: manufacturer and device byte in turn
  bool programsBytes = false;            // 0x02 programs one byte per command
  std::map<uint8_t, uint32_t> erases;    // erase opcode -> block size (3-byte forms)
  uint8_t protectionMask = 0x1C;         // status bits that write-protect the chip
  uint8_t exitFourByteOpcode = 0xE9;     // leaves 4-byte addressing (parts above 16 MiB)
  uint8_t modeRegisterOpcode = 0;        // register read that shows the address mode, or 0
  uint8_t modeRegisterMask = 0;          // its bit that is set in 4-byte mode
};

class SpiNorChip {
 public:
  // Modelled busy times in microseconds.
  static constexpr uint64_t kByteProgramUs = 10;
  static constexpr uint64_t kPageProgramUs = 40;
  static constexpr uint64_t kWriteStatusUs = 20;
  static constexpr uint64_t kSmallEraseUs = 300;   // blocks of up to 4 KiB
  static constexpr uint64_t kBlockEraseUs = 1000;  // 64 KiB
  static constexpr uint64_t kLargeEraseUs = 2000;  // larger blocks
  static constexpr size_t kPageSize = 256;

  // Device must be the part's size and outlive the chip. TicksPerMicrosecond converts the
  // time-stamp counter into time.
  SpiNorChip(NorFlash &device, SpiNorPart part, uint64_t ticksPerMicrosecond);

  // One command as the controller clocks it: the opcode, the bytes sent after it (address and
  // data), and RxCount bytes clocked back (0xFF where the chip drives nothing). Now is the
  // time-stamp counter.
  std::vector<uint8_t> Command(uint8_t opcode, std::span<const uint8_t> sent, size_t rxCount, uint64_t now);

  const SpiNorPart &Part() const { return part_; }
  NorFlash &Device() { return device_; }
  UINT8 Status(uint64_t now) const;
  void SetStatus(UINT8 value) { status_ = value & 0xFC; }
  bool FourByteMode() const { return fourByte_; }
  void SetFourByteMode(bool on) { fourByte_ = on; }

  // Faults. The next Count programs (or, after the next After erases, Count erases of a block of
  // at least MinBlock bytes) are accepted and hold the chip busy, but leave the content as it was.
  void FailPrograms(uint64_t count) { failPrograms_ = count; }
  void FailErases(uint64_t count, uint32_t minBlock = 0, uint64_t after = 0) {
    failErases_ = count;
    failEraseMinBlock_ = minBlock;
    failErasesAfter_ = after;
  }
  // Write-in-progress never clears again.
  void StickBusy() { stuckBusy_ = true; }
  // Power is lost after the next N commands: the NorFlash stops (for every road to it) and the
  // chip answers nothing.
  void CutPowerAfterCommands(uint64_t n) { cutAfter_ = commands_ + n; }
  // What every byte clocked back reads once the power is lost: 0xFF by default, as a bus that
  // nothing drives; a power-loss sweep answers 0 so that the code still running after the cut
  // sees the part idle and gives up at once instead of polling its status to the time-out.
  void AnswerAfterPowerLoss(uint8_t value) { deadAnswer_ = value; }

  // Commands received (including ignored ones), and by opcode.
  uint64_t Commands() const { return commands_; }
  uint64_t CommandsWithOpcode(uint8_t opcode) const;
  // Programs and erases that changed (or would have changed) content.
  uint64_t Programs() const { return programs_; }
  uint64_t Erases() const { return erases_; }

 private:
  bool Busy(uint64_t now) const { return stuckBusy_ || now < busyUntil_; }
  void HoldBusy(uint64_t now, uint64_t microseconds) { busyUntil_ = now + microseconds * ticksPerUs_; }
  // The address at the front of Sent (3 or 4 bytes), or false when too few bytes were sent.
  bool TakeAddress(std::span<const uint8_t> sent, bool fourByte, uint64_t *address, size_t *length) const;
  bool Protected() const { return (status_ & part_.protectionMask) != 0; }
  void Program(std::span<const uint8_t> sent, bool fourByte, uint64_t now);
  void Erase(uint32_t block, std::span<const uint8_t> sent, bool fourByte, uint64_t now);

  NorFlash &device_;
  SpiNorPart part_;
  uint64_t ticksPerUs_;
  UINT8 status_ = 0;  // bits 2..7; bit 0 comes from the busy time, bit 1 from the latch
  bool writeEnabled_ = false;
  bool writeStatusEnabled_ = false;
  bool fourByte_ = false;
  uint64_t busyUntil_ = 0;
  bool stuckBusy_ = false;
  uint64_t failPrograms_ = 0;
  uint64_t failErases_ = 0;
  uint32_t failEraseMinBlock_ = 0;
  uint64_t failErasesAfter_ = 0;
  uint64_t commands_ = 0;
  uint64_t cutAfter_ = UINT64_MAX;
  uint8_t deadAnswer_ = 0xFF;
  uint64_t programs_ = 0;
  uint64_t erases_ = 0;
  std::map<uint8_t, uint64_t> byOpcode_;
};
