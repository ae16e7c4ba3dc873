/*
 * Simulates a NOR flash in a byte vector, with injected faults and power cuts. Read, Erase and
 * Program all go through Execute, which validates the request, counts it, works out how many bytes
 * take effect, applies them and then reports the status. Faults and cuts are armed beforehand
 * against running sequence numbers or a byte budget. Once a cut has happened, further operations
 * are refused while that state lasts.
 */
#include "sim/nor_flash.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

size_t Index(NorFlash::Op op) { return static_cast<size_t>(op); }

void CheckImageSize(size_t size) {
  if (size == 0 || size % NorFlash::kPageSize != 0) {
    throw std::invalid_argument("flash size must be a non-zero multiple of 4 KiB");
  }
}

// Offset of the first byte in which Value has a 1 bit where Old has a 0 bit.
std::optional<size_t> FirstBadByte(const uint8_t *old, const uint8_t *value, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    // Old 0xF0 with new 0x3C gives 0x3C & 0x0F = 0x0C, so the byte is bad: programming cannot turn
    // those two bits back to 1.
    if ((value[i] & static_cast<uint8_t>(~old[i])) != 0) return i;
  }
  return std::nullopt;
}

}  // namespace

NorFlash::NorFlash(size_t size) : bytes_(size, 0xFF) { CheckImageSize(size); }

NorFlash::NorFlash(std::vector<uint8_t> image) : bytes_(std::move(image)) { CheckImageSize(bytes_.size()); }

NorFlash NorFlash::FromFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open flash image " + path.string());
  std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read flash image " + path.string());
  return NorFlash(std::move(image));
}

void NorFlash::SaveToFile(const std::filesystem::path &path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
  // Closing flushes the buffered bytes, so a late write error shows in the stream state tested
  // next.
  out.close();
  if (!out) throw std::runtime_error("cannot write flash image " + path.string());
}

EFI_STATUS NorFlash::Read(uint64_t offset, size_t size, void *out) {
  return Execute(Op::Read, offset, size, nullptr, static_cast<uint8_t *>(out));
}

EFI_STATUS NorFlash::Erase(uint64_t offset, size_t size) {
  return Execute(Op::Erase, offset, size, nullptr, nullptr);
}

EFI_STATUS NorFlash::Program(uint64_t offset, std::span<const uint8_t> data) {
  return Execute(Op::Program, offset, data.size(), data.data(), nullptr);
}

EFI_STATUS NorFlash::Execute(Op op, uint64_t offset, size_t size, const uint8_t *in, uint8_t *out) {
  if (powerCut_) {
    ++totals_.refusedOps;
    return EFI_DEVICE_ERROR;
  }
  if (offset > bytes_.size() || size > bytes_.size() - offset) return EFI_INVALID_PARAMETER;
  if (op == Op::Erase && (offset % kPageSize != 0 || size % kPageSize != 0)) return EFI_INVALID_PARAMETER;
  // Empty requests succeed before the sequence numbers move, so they use up neither an armed fault
  // nor a power-cut count.
  if (size == 0) return EFI_SUCCESS;
  if (in == nullptr && out == nullptr && op != Op::Erase) return EFI_INVALID_PARAMETER;

  const size_t kind = Index(op);
  const uint64_t seq = ++seq_[kind];
  // Counting must come before the bytes change, because it compares the new data with the old
  // contents. It records the requested size even if the operation then stops short.
  Count(op, offset, size, in);

  // How much of the range takes effect, and why the operation stops short.
  size_t done = size;
  bool cut = false;
  std::optional<size_t> tearAt;
  if (op != Op::Read) {
    const uint64_t change = ++changes_;
    // Armed with n = 2 after 5 changes, the limit is 7: changes 6 and 7 complete, and change 8 is
    // cut after at most the given number of bytes.
    if (cutAtChange_ && change > *cutAtChange_) {
      cut = true;
      done = std::min(done, cutDoneBytes_);
    }
  }
  if (op == Op::Program && cutAtByte_) {
    // The bytes counted never exceed the budget, so this cannot wrap. With a budget of 10, a
    // program of 8 fits; a following one of 4 has 2 left, so it writes 2 bytes and may tear the
    // third.
    const uint64_t remaining = *cutAtByte_ - bytesSinceArm_;
    if (size > remaining) {
      cut = true;
      // If a cut by operation count already stops earlier, that shorter length stands and no byte
      // is torn.
      if (remaining <= done) {
        done = static_cast<size_t>(remaining);
        if (tear_ != Tear::None) tearAt = done;
      }
    } else {
      bytesSinceArm_ += size;
    }
  }
  bool failed = false;
  if (faults_[kind] && faults_[kind]->seq == seq) {
    failed = true;
    // A fault fires once. If its byte count covers the whole request, all the data takes effect
    // and the caller still gets an error.
    done = std::min(done, faults_[kind]->doneBytes);
    faults_[kind].reset();
  }

  uint8_t *device = bytes_.data() + offset;
  switch (op) {
    case Op::Read:
      std::memcpy(out, device, done);
      break;
    case Op::Erase:
      std::memset(device, 0xFF, done);
      break;
    case Op::Program:
      // The AND only clears bits, so a bad byte ends up as the mix of old and new data and does
      // not itself cause an error.
      for (size_t i = 0; i < done; ++i) device[i] &= in[i];
      // The tear applies only if a fault has not shortened the operation below the torn position.
      if (tearAt && *tearAt == done && done < size) ApplyTear(offset + done, in[done]);
      break;
  }

  if (cut) {
    powerCut_ = true;
    cutDuring_ = op;
  }
  return (failed || cut) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

void NorFlash::ApplyTear(uint64_t offset, uint8_t value) {
  uint8_t &byte = bytes_[offset];
  // These are the bits the interrupted program still had to clear: 0xFF going to 0xF3 gives 0x0C.
  // LowestBit then leaves 0xFB, and a mask of 0x08 leaves 0xF7.
  const uint8_t toClear = byte & static_cast<uint8_t>(~value);
  uint8_t cleared = 0;
  switch (tear_) {
    case Tear::None:
      break;
    case Tear::LowestBit:
      cleared = toClear & static_cast<uint8_t>(-toClear);
      break;
    case Tear::Mask:
      cleared = toClear & tearMask_;
      break;
  }
  byte &= static_cast<uint8_t>(~cleared);
}

void NorFlash::Count(Op op, uint64_t offset, size_t size, const uint8_t *in) {
  const uint64_t end = offset + size;
  auto add = [&](Counters &c, uint64_t lo, uint64_t hi) {
    const uint64_t n = hi - lo;
    switch (op) {
      case Op::Read:
        ++c.readOps;
        c.bytesRead += n;
        break;
      case Op::Erase:
        ++c.eraseOps;
        // Each page touched counts as one, even if an area covers only part of it: 0x1000 to
        // 0x3000 gives 2 - 1 + 1 = 2.
        c.pagesErased += (hi - 1) / kPageSize - lo / kPageSize + 1;
        break;
      case Op::Program:
        ++c.programOps;
        c.bytesProgrammed += n;
        if (FirstBadByte(bytes_.data() + lo, in + (lo - offset), n)) ++c.programFaults;
        break;
    }
  };
  add(totals_, offset, end);
  if (op == Op::Program) {
    // One offset is kept per faulty program, that of its first bad byte.
    if (auto bad = FirstBadByte(bytes_.data() + offset, in, size)) faultOffsets_.push_back(offset + *bad);
  }
  for (const auto &[name, range] : areas_) {
    const uint64_t lo = std::max<uint64_t>(offset, range.offset);
    const uint64_t hi = std::min<uint64_t>(end, range.offset + range.size);
    // An area is charged only for its overlap, so a bad byte outside it is not its fault.
    // Overlapping areas each count the shared bytes.
    if (lo < hi) add(areaCounters_.find(name)->second, lo, hi);
  }
}

void NorFlash::AddArea(const std::string &name, uint64_t offset, size_t size) {
  if (size == 0 || offset > bytes_.size() || size > bytes_.size() - offset) {
    throw std::invalid_argument("area " + name + " lies outside the device");
  }
  if (!areas_.emplace(name, Range{offset, size}).second) throw std::invalid_argument("area " + name + " exists");
  areaCounters_[name] = Counters{};
}

NorFlash::Counters NorFlash::Area(std::string_view name) const {
  auto it = areaCounters_.find(name);
  if (it == areaCounters_.end()) throw std::out_of_range("no flash area " + std::string(name));
  return it->second;
}

void NorFlash::ResetCounters() {
  // The sequence and change numbers are left alone, so armed faults and cuts keep their targets.
  totals_ = Counters{};
  for (auto &entry : areaCounters_) entry.second = Counters{};
  faultOffsets_.clear();
}

void NorFlash::FailNth(Op op, uint64_t nth, size_t doneBytes) {
  if (nth == 0) throw std::invalid_argument("operations are counted from 1");
  // The count is relative to now, 1 being the next valid operation of that kind. Arming again
  // replaces the pending fault for the same kind.
  faults_[Index(op)] = Fault{seq_[Index(op)] + nth, doneBytes};
}

void NorFlash::CutPowerAfterOps(uint64_t n, size_t doneBytes) {
  cutAtChange_ = changes_ + n;
  cutDoneBytes_ = doneBytes;
}

void NorFlash::CutPowerAfterBytes(uint64_t n, Tear tear, uint8_t mask) {
  cutAtByte_ = n;
  bytesSinceArm_ = 0;
  tear_ = tear;
  tearMask_ = mask;
}
