/*
 * Stands in for the machine's ports, memory-mapped registers, MSRs, CPUID, time stamp counter and
 * cache instructions. Constructing a SimHardware points gHardware at a table of static functions,
 * which forward to the model in current_. A port or MMIO access goes to the attached device whose
 * range holds its address, or else to byte maps of modelled registers, and is logged while
 * recording is on. The setup accessors such as Port and SetMmio work on the byte maps directly,
 * passing by both devices and log.
 */
#include "sim/hardware_model.h"

#include <algorithm>
#include <stdexcept>

namespace {

// Width is in bytes: 2 gives 0xFFFF. Eight bytes need their own case because shifting a 64-bit
// value by 64 is undefined.
uint64_t AllOnes(unsigned width) { return width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1; }

}  // namespace

// The table's entries: each reaches the live model.
struct SimHardwareOps {
  // The table's functions are plain pointers without an object, so the model is looked up on each
  // access. Throwing here makes an access outside a model's lifetime show up at once.
  static SimHardware &Live() {
    SimHardware *hw = SimHardware::current_;
    if (hw == nullptr) throw std::logic_error("hardware access with no SimHardware installed");
    return *hw;
  }
  static void Record(SimHardware::Kind kind, uint64_t address, unsigned width, uint64_t value) {
    // Live() comes before the recording test, so even a pause or fence throws when no model is
    // installed.
    SimHardware &hw = Live();
    if (hw.recording_) hw.accesses_.push_back(SimHardware::Access{kind, address, width, value});
  }

  static UINT8 IoRead8(UINT16 port) { return static_cast<UINT8>(Live().IoRead(port, 1)); }
  static UINT16 IoRead16(UINT16 port) { return static_cast<UINT16>(Live().IoRead(port, 2)); }
  static UINT32 IoRead32(UINT16 port) { return static_cast<UINT32>(Live().IoRead(port, 4)); }
  static VOID IoWrite8(UINT16 port, UINT8 value) { Live().IoWrite(port, 1, value); }
  static VOID IoWrite16(UINT16 port, UINT16 value) { Live().IoWrite(port, 2, value); }
  static VOID IoWrite32(UINT16 port, UINT32 value) { Live().IoWrite(port, 4, value); }

  static UINT8 MmioRead8(UINTN address) { return static_cast<UINT8>(Live().MmioRead(address, 1)); }
  static UINT16 MmioRead16(UINTN address) { return static_cast<UINT16>(Live().MmioRead(address, 2)); }
  static UINT32 MmioRead32(UINTN address) { return static_cast<UINT32>(Live().MmioRead(address, 4)); }
  static UINT64 MmioRead64(UINTN address) { return Live().MmioRead(address, 8); }
  static VOID MmioWrite8(UINTN address, UINT8 value) { Live().MmioWrite(address, 1, value); }
  static VOID MmioWrite16(UINTN address, UINT16 value) { Live().MmioWrite(address, 2, value); }
  static VOID MmioWrite32(UINTN address, UINT32 value) { Live().MmioWrite(address, 4, value); }
  static VOID MmioWrite64(UINTN address, UINT64 value) { Live().MmioWrite(address, 8, value); }

  static UINT64 ReadMsr(UINT32 index) {
    // The log entry keeps the register index in its address field. An MSR that was not set reads
    // as 0.
    const uint64_t value = Live().Msr(index);
    Record(SimHardware::Kind::MsrRead, index, 8, value);
    return value;
  }
  static VOID WriteMsr(UINT32 index, UINT64 value) {
    Record(SimHardware::Kind::MsrWrite, index, 8, value);
    // Creates the entry if needed, so any index can be written, unlike ports and MMIO, where bytes
    // must be defined first.
    Live().msrs_[index] = value;
  }

  static VOID Cpuid(UINT32 leaf, UINT32 subLeaf, UINT32 *eax, UINT32 *ebx, UINT32 *ecx, UINT32 *edx) {
    SimHardware &hw = Live();
    // The log entry holds the leaf as address and the subleaf as value; the four results are not
    // logged.
    Record(SimHardware::Kind::Cpuid, leaf, 0, subLeaf);
    // A leaf and subleaf pair with no entry reports zeros in all four registers.
    SimHardware::CpuidResult result{0, 0, 0, 0};
    if (auto it = hw.cpuid_.find({leaf, subLeaf}); it != hw.cpuid_.end()) result = it->second;
    if (eax != nullptr) *eax = result.eax;
    if (ebx != nullptr) *ebx = result.ebx;
    if (ecx != nullptr) *ecx = result.ecx;
    if (edx != nullptr) *edx = result.edx;
  }

  static UINT64 ReadTsc() {
    SimHardware &hw = Live();
    const uint64_t value = hw.tsc_;
    // Time moves on reads, not with the host clock: from 100 with a step of 10, successive reads
    // give 100, 110, 120. A loop that waits on the counter needs a nonzero step to end.
    hw.tsc_ += hw.tscStep_;
    Record(SimHardware::Kind::Tsc, 0, 8, value);
    return value;
  }

  static VOID WriteBackInvalidateCaches() { Record(SimHardware::Kind::Wbinvd, 0, 0, 0); }
  static VOID FlushCacheLine(UINTN address) { Record(SimHardware::Kind::Clflush, address, 0, 0); }
  static VOID Pause() { Record(SimHardware::Kind::Pause, 0, 0, 0); }
  static VOID MemoryFence() { Record(SimHardware::Kind::Fence, 0, 0, 0); }

  // One constant table serves all models, since the functions find the current one themselves.
  // Designated initializers must stay in the order in which HARDWARE_ACCESS declares its members.
  static constexpr HARDWARE_ACCESS kTable = {
      .IoRead8 = IoRead8,
      .IoRead16 = IoRead16,
      .IoRead32 = IoRead32,
      .IoWrite8 = IoWrite8,
      .IoWrite16 = IoWrite16,
      .IoWrite32 = IoWrite32,
      .MmioRead8 = MmioRead8,
      .MmioRead16 = MmioRead16,
      .MmioRead32 = MmioRead32,
      .MmioRead64 = MmioRead64,
      .MmioWrite8 = MmioWrite8,
      .MmioWrite16 = MmioWrite16,
      .MmioWrite32 = MmioWrite32,
      .MmioWrite64 = MmioWrite64,
      .ReadMsr = ReadMsr,
      .WriteMsr = WriteMsr,
      .Cpuid = Cpuid,
      .ReadTsc = ReadTsc,
      .WriteBackInvalidateCaches = WriteBackInvalidateCaches,
      .FlushCacheLine = FlushCacheLine,
      .Pause = Pause,
      .MemoryFence = MemoryFence,
  };
};

SimHardware::SimHardware() {
  // Gives the registers their backing bytes and starting values. A byte left undefined reads as
  // 0xFF and drops bus writes, unless a device covers it.
  Define(ports_, kPicMasterMaskPort, 1, kInitialMask);
  Define(ports_, kPicSlaveMaskPort, 1, kInitialMask);
  Define(mmio_, kFchSmiDisable, 1, kInitialSmiDisableByte);
  Define(mmio_, kFchSmiSourceControl, 1, kInitialSmiSourceControlByte);
  Define(mmio_, kHpetGeneralConfig, 8, kInitialHpetConfig);
  Define(mmio_, kFchRomAccessControl, 4, kInitialRomAccessControl);

  // Saving the previous model and table lets models nest. They must be destroyed in reverse order
  // of construction, or current_ could be set back to a model that no longer exists.
  previous_ = current_;
  previousTable_ = gHardware;
  current_ = this;
  gHardware = &SimHardwareOps::kTable;
}

SimHardware::~SimHardware() {
  current_ = previous_;
  gHardware = previousTable_;
}

const HARDWARE_ACCESS *SimHardware::Table() { return &SimHardwareOps::kTable; }

UINT8 SimHardware::Port(UINT16 port) const { return static_cast<UINT8>(ReadBytes(ports_, port, 1)); }

void SimHardware::SetPort(UINT16 port, UINT8 value) {
  // Setup code gets an exception for an unknown port, where a bus write would be dropped silently.
  if (!ports_.contains(port)) throw std::out_of_range("no modelled register at this port");
  ports_[port] = value;
}

uint64_t SimHardware::Mmio(uint64_t address, unsigned width) const { return ReadBytes(mmio_, address, width); }

void SimHardware::SetMmio(uint64_t address, unsigned width, uint64_t value) {
  // Checks the whole width before writing, so a failed call changes no byte.
  for (unsigned i = 0; i < width; ++i) {
    if (!mmio_.contains(address + i)) throw std::out_of_range("no modelled register at this address");
  }
  WriteBytes(mmio_, address, width, value);
}

void SimHardware::Define(ByteMap &bytes, uint64_t address, unsigned width, uint64_t value) {
  // Stores the lowest byte first: 0x11223344 with width 4 puts 0x44 at address and 0x11 at address
  // + 3. Unlike WriteBytes, this creates missing bytes.
  for (unsigned i = 0; i < width; ++i) bytes[address + i] = static_cast<UINT8>(value >> (8 * i));
}

void SimHardware::SetMasks(UINT8 master, UINT8 slave) {
  SetPort(kPicMasterMaskPort, master);
  SetPort(kPicSlaveMaskPort, slave);
}

void SimHardware::SetSmiBytes(UINT8 disableByte, UINT8 sourceControlByte) {
  SetMmio(kFchSmiDisable, 1, disableByte);
  SetMmio(kFchSmiSourceControl, 1, sourceControlByte);
}

uint64_t SimHardware::Msr(UINT32 index) const {
  auto it = msrs_.find(index);
  return it == msrs_.end() ? 0 : it->second;
}

// The range keeps a plain pointer, so the device must stay alive until it is detached or the model
// is gone. Where ranges overlap, the one attached first answers.
void SimHardware::AttachIo(UINT16 base, UINT16 size, Device &device) { ioDevices_.push_back({base, size, &device}); }

void SimHardware::AttachMmio(uint64_t base, uint64_t size, Device &device) {
  mmioDevices_.push_back({base, size, &device});
}

void SimHardware::Detach(Device &device) {
  // Drops all of the device's ranges in both address spaces, however often it was attached.
  std::erase_if(ioDevices_, [&](const Range &r) { return r.device == &device; });
  std::erase_if(mmioDevices_, [&](const Range &r) { return r.device == &device; });
}

uint64_t SimHardware::ReadBytes(const ByteMap &bytes, uint64_t address, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    auto it = bytes.find(address + i);
    // Missing bytes read as 0xFF, one by one: a two-byte read of a lone register byte 0x5A gives
    // 0xFF5A. The 64-bit type of byte keeps shifts of up to 56 bits valid.
    const uint64_t byte = it == bytes.end() ? 0xFF : it->second;
    value |= byte << (8 * i);
  }
  return value;
}

void SimHardware::WriteBytes(ByteMap &bytes, uint64_t address, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width; ++i) {
    auto it = bytes.find(address + i);
    // Bytes outside the modelled registers are skipped, so a wide write can take effect in part.
    if (it != bytes.end()) it->second = static_cast<UINT8>(value >> (8 * i));
  }
}

SimHardware::Device *SimHardware::Find(std::vector<Range> &ranges, uint64_t address, uint64_t *offset) {
  for (const Range &r : ranges) {
    // The first byte's address alone decides: an access that starts inside a range and runs past
    // its end goes whole to that device. With base 0x100 and size 0x10, 0x10F matches at offset
    // 0xF and 0x110 does not. Subtracting avoids overflow in base + size.
    if (address >= r.base && address - r.base < r.size) {
      *offset = address - r.base;
      return r.device;
    }
  }
  return nullptr;
}

uint64_t SimHardware::IoRead(uint64_t port, unsigned width) {
  uint64_t offset = 0;
  Device *device = Find(ioDevices_, port, &offset);
  // The mask cuts off bits that a device returns beyond the access width, so log and caller see
  // the same value.
  const uint64_t value = (device != nullptr ? device->Read(offset, width) : ReadBytes(ports_, port, width)) &
                         AllOnes(width);
  SimHardwareOps::Record(Kind::IoRead, port, width, value);
  return value;
}

void SimHardware::IoWrite(uint64_t port, unsigned width, uint64_t value) {
  // Logged before the device acts, so the entry is there even if the device throws, and precedes
  // any accesses the device makes in response.
  SimHardwareOps::Record(Kind::IoWrite, port, width, value);
  uint64_t offset = 0;
  if (Device *device = Find(ioDevices_, port, &offset)) {
    device->Write(offset, width, value);
  } else {
    WriteBytes(ports_, port, width, value);
  }
}

uint64_t SimHardware::MmioRead(uint64_t address, unsigned width) {
  uint64_t offset = 0;
  Device *device = Find(mmioDevices_, address, &offset);
  // Follows IoRead, with the MMIO devices and bytes. The entry is logged after the read because it
  // includes the value.
  const uint64_t value = (device != nullptr ? device->Read(offset, width) : ReadBytes(mmio_, address, width)) &
                         AllOnes(width);
  SimHardwareOps::Record(Kind::MmioRead, address, width, value);
  return value;
}

void SimHardware::MmioWrite(uint64_t address, unsigned width, uint64_t value) {
  SimHardwareOps::Record(Kind::MmioWrite, address, width, value);
  uint64_t offset = 0;
  if (Device *device = Find(mmioDevices_, address, &offset)) {
    device->Write(offset, width, value);
  } else {
    WriteBytes(mmio_, address, width, value);
  }
}

std::ostream &operator<<(std::ostream &out, SimHardware::Kind kind) {
  switch (kind) {
    case SimHardware::Kind::IoRead: return out << "IoRead";
    case SimHardware::Kind::IoWrite: return out << "IoWrite";
    case SimHardware::Kind::MmioRead: return out << "MmioRead";
    case SimHardware::Kind::MmioWrite: return out << "MmioWrite";
    case SimHardware::Kind::MsrRead: return out << "MsrRead";
    case SimHardware::Kind::MsrWrite: return out << "MsrWrite";
    case SimHardware::Kind::Cpuid: return out << "Cpuid";
    case SimHardware::Kind::Tsc: return out << "Tsc";
    case SimHardware::Kind::Wbinvd: return out << "Wbinvd";
    case SimHardware::Kind::Clflush: return out << "Clflush";
    case SimHardware::Kind::Pause: return out << "Pause";
    case SimHardware::Kind::Fence: return out << "Fence";
  }
  // Reached when kind holds a value that is not one of the enumerators above.
  return out << "?";
}

std::ostream &operator<<(std::ostream &out, const SimHardware::Access &access) {
  // Saved so that the switches between hex and decimal do not leak into the caller's later output.
  // A 4-byte read of 0xFF at 0x10 prints as MmioRead(0x10, 4, 0xff).
  const auto flags = out.flags();
  out << access.kind << "(0x" << std::hex << access.address << ", " << std::dec << access.width << ", 0x" << std::hex
      << access.value << ")";
  out.flags(flags);
  return out;
}
