// Device models behind the driver's hardware access table. Constructing a SimHardware installs its
// table into gHardware; destroying it puts back the table that was there before (models nest, the
// innermost one is live). Every access the driver makes is recorded in order.
//
// Modelled registers, byte by byte, so that an access of any width sees the bytes it covers:
//   I/O ports 0x21 and 0xA1            the 8259 interrupt masks (OCW1)
//   MMIO 0xFED8029B                    FCH byte holding the SMI disable bit (bit 7)
//   MMIO 0xFED802B2                    FCH byte holding the SMI source control bit (bit 6)
//   MMIO 0xFED00010..0xFED00017        HPET general configuration (bit 0 ENABLE_CNF)
//   MMIO 0xFED81E94..0xFED81E97        FCH register whose bit 14 the ROM unlock clears
// Any other byte reads as 0xFF and ignores writes, unless a device is attached over it. MSRs are
// a map (an absent MSR reads 0), CPUID answers from a table of leaves (absent leaves read 0), and
// the time-stamp counter advances by a fixed step at every read: it is the simulated time that
// device models with timing (the SPI controller and flash) measure their busy periods in.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <utility>
#include <vector>

#include "platform/hardware_access.h"

class SimHardware {
 public:
  enum class Kind { IoRead, IoWrite, MmioRead, MmioWrite, MsrRead, MsrWrite, Cpuid, Tsc, Wbinvd, Clflush, Pause, Fence };

  // One access: for ports and MMIO the address and the width in bytes with the value read or
  // written; for MSRs the index (width 8); for CPUID the leaf and, as value, the sub-leaf; for the
  // time-stamp counter the value read; for a cache-line flush its address. The other kinds carry
  // zeros.
  struct Access {
    Kind kind;
    uint64_t address;
    unsigned width;
    uint64_t value;
    bool operator==(const Access &) const = default;
  };

  // A device over a range of the I/O or memory space. Offsets are relative to the range's base;
  // an access lies wholly inside the range it starts in.
  class Device {
   public:
    virtual ~Device() = default;
    virtual uint64_t Read(uint64_t offset, unsigned width) = 0;
    virtual void Write(uint64_t offset, unsigned width, uint64_t value) = 0;
  };

  struct CpuidResult {
    UINT32 eax, ebx, ecx, edx;
  };

  static constexpr UINT16 kPicMasterMaskPort = 0x21;
  static constexpr UINT16 kPicSlaveMaskPort = 0xA1;
  static constexpr uint64_t kFchSmiDisable = 0xFED8029B;
  static constexpr uint64_t kFchSmiSourceControl = 0xFED802B2;
  static constexpr uint64_t kHpetGeneralConfig = 0xFED00010;
  static constexpr uint64_t kFchRomAccessControl = 0xFED81E94;
  static constexpr UINT32 kRomAccessBit14 = 1u << 14;
  static constexpr UINT8 kSmiDisableBit = 0x80;
  static constexpr UINT8 kSmiSourceControlBit = 0x40;
  static constexpr uint64_t kHpetEnableCnf = 0x1;

  // Power-on values of the models: all interrupt lines unmasked, SMIs allowed with the source
  // control bit set, the HPET running.
  static constexpr UINT8 kInitialMask = 0x00;
  static constexpr UINT8 kInitialSmiDisableByte = 0x00;
  static constexpr UINT8 kInitialSmiSourceControlByte = kSmiSourceControlBit;
  static constexpr uint64_t kInitialHpetConfig = kHpetEnableCnf;
  static constexpr UINT32 kInitialRomAccessControl = kRomAccessBit14;
  static constexpr uint64_t kInitialTsc = 0x100000;
  static constexpr uint64_t kTscStep = 1000;

  SimHardware();
  ~SimHardware();
  SimHardware(const SimHardware &) = delete;
  SimHardware &operator=(const SimHardware &) = delete;

  // The live model, or null.
  static SimHardware *Current() { return current_; }
  // The table this model installs.
  static const HARDWARE_ACCESS *Table();

  // Device state, read and set without being recorded. Setting a byte that no register models
  // throws std::out_of_range.
  UINT8 Port(UINT16 port) const;
  void SetPort(UINT16 port, UINT8 value);
  uint64_t Mmio(uint64_t address, unsigned width) const;
  void SetMmio(uint64_t address, unsigned width, uint64_t value);
  UINT8 MasterMask() const { return Port(kPicMasterMaskPort); }
  UINT8 SlaveMask() const { return Port(kPicSlaveMaskPort); }
  UINT8 SmiDisableByte() const { return static_cast<UINT8>(Mmio(kFchSmiDisable, 1)); }
  UINT8 SmiSourceControlByte() const { return static_cast<UINT8>(Mmio(kFchSmiSourceControl, 1)); }
  uint64_t HpetConfig() const { return Mmio(kHpetGeneralConfig, 8); }
  void SetMasks(UINT8 master, UINT8 slave);
  void SetSmiBytes(UINT8 disableByte, UINT8 sourceControlByte);
  void SetHpetConfig(uint64_t value) { SetMmio(kHpetGeneralConfig, 8, value); }

  uint64_t Msr(UINT32 index) const;
  void SetMsr(UINT32 index, uint64_t value) { msrs_[index] = value; }
  void SetCpuid(UINT32 leaf, UINT32 subLeaf, CpuidResult result) { cpuid_[{leaf, subLeaf}] = result; }
  uint64_t Tsc() const { return tsc_; }
  void AdvanceTsc(uint64_t ticks) { tsc_ += ticks; }
  // Ticks the counter advances by at each read (kTscStep unless set).
  void SetTscStep(uint64_t ticks) { tscStep_ = ticks; }

  // Attaches Device over [base, base + size) of the I/O or memory space; it answers there in place
  // of the built-in registers. The device must outlive its attachment.
  void AttachIo(UINT16 base, UINT16 size, Device &device);
  void AttachMmio(uint64_t base, uint64_t size, Device &device);
  // Removes every attachment of Device.
  void Detach(Device &device);

  const std::vector<Access> &Accesses() const { return accesses_; }
  void ClearAccesses() { accesses_.clear(); }
  // Whether accesses are recorded (on by default); long runs through timed devices switch it off.
  void SetRecording(bool on) { recording_ = on; }

 private:
  struct Range {
    uint64_t base;
    uint64_t size;
    Device *device;
  };
  using ByteMap = std::map<uint64_t, UINT8>;

  static void Define(ByteMap &bytes, uint64_t address, unsigned width, uint64_t value);
  static uint64_t ReadBytes(const ByteMap &bytes, uint64_t address, unsigned width);
  static void WriteBytes(ByteMap &bytes, uint64_t address, unsigned width, uint64_t value);
  static Device *Find(std::vector<Range> &ranges, uint64_t address, uint64_t *offset);

  uint64_t IoRead(uint64_t port, unsigned width);
  void IoWrite(uint64_t port, unsigned width, uint64_t value);
  uint64_t MmioRead(uint64_t address, unsigned width);
  void MmioWrite(uint64_t address, unsigned width, uint64_t value);

  friend struct SimHardwareOps;

  static inline SimHardware *current_ = nullptr;
  SimHardware *previous_ = nullptr;
  const HARDWARE_ACCESS *previousTable_ = nullptr;

  ByteMap ports_;
  ByteMap mmio_;
  std::vector<Range> ioDevices_;
  std::vector<Range> mmioDevices_;
  std::map<UINT32, uint64_t> msrs_;
  std::map<std::pair<UINT32, UINT32>, CpuidResult> cpuid_;
  uint64_t tsc_ = kInitialTsc;
  uint64_t tscStep_ = kTscStep;
  bool recording_ = true;
  std::vector<Access> accesses_;
};

std::ostream &operator<<(std::ostream &out, SimHardware::Kind kind);
std::ostream &operator<<(std::ostream &out, const SimHardware::Access &access);
