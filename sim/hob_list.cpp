/*
 * Builds a HOB list in one buffer by appending in front of a terminator that moves back each time.
 * The public add methods round the length up and call Append, which claims the room, writes the
 * header and refreshes both the end-of-list HOB and the handoff addresses; the caller then fills
 * in the body. The used size and the vector of HOB offsets are the shared state, and lookups
 * navigate by those offsets. Fields pass through bounds-checked little-endian helpers, so the
 * layout does not depend on the host's byte order.
 */
#include "sim/hob_list.h"

#include <cstring>
#include <stdexcept>

namespace {

constexpr size_t RoundUp8(size_t n) { return (n + 7) / 8 * 8; }

void CheckRange(std::span<const uint8_t> bytes, size_t offset, size_t width) {
  // Subtracting after the first test, instead of adding offset and width, keeps a huge offset from
  // wrapping round and passing.
  if (offset > bytes.size() || bytes.size() - offset < width) throw std::out_of_range("field past the end of the HOB");
}

UINT64 ReadLe(std::span<const uint8_t> bytes, size_t offset, size_t width) {
  CheckRange(bytes, offset, width);
  UINT64 value = 0;
  for (size_t i = 0; i < width; ++i) value |= UINT64{bytes[offset + i]} << (8 * i);
  return value;
}

void WriteLe(std::span<uint8_t> bytes, size_t offset, size_t width, UINT64 value) {
  CheckRange(bytes, offset, width);
  // The cast keeps the low byte of each shift, so bits of the value above the given width are
  // dropped silently.
  for (size_t i = 0; i < width; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void WriteGuid(std::span<uint8_t> bytes, size_t offset, const EFI_GUID &guid) {
  WriteLe(bytes, offset, 4, guid.Data1);
  WriteLe(bytes, offset + 4, 2, guid.Data2);
  WriteLe(bytes, offset + 6, 2, guid.Data3);
  // The last eight bytes are a plain byte array with no byte order, so they are copied directly
  // and need their own range check.
  CheckRange(bytes, offset + 8, 8);
  std::memcpy(bytes.data() + offset + 8, guid.Data4, 8);
}

bool GuidAt(std::span<const uint8_t> bytes, size_t offset, const EFI_GUID &guid) {
  uint8_t expected[sizeof(EFI_GUID)];
  // The GUID is serialised first so that both sides are compared in list layout, not in the host's
  // struct layout.
  WriteGuid(expected, 0, guid);
  CheckRange(bytes, offset, sizeof expected);
  return std::memcmp(bytes.data() + offset, expected, sizeof expected) == 0;
}

}  // namespace

std::vector<uint8_t> NvramHobData(UINT64 mainArea, UINT64 backupArea, UINT32 areaSize, UINT32 nvramFlags) {
  std::vector<uint8_t> data(28, 0);
  WriteLe(data, 0, 8, mainArea);
  WriteLe(data, 8, 8, backupArea);
  WriteLe(data, 16, 4, areaSize);
  WriteLe(data, 24, 4, nvramFlags);
  return data;
}

HobList::HobList(Handoff handoff, size_t capacity, UINT32 bootMode)
    : capacity_(capacity), handoff_(handoff == Handoff::Present) {
  // The smallest capacity is 64 bytes with the handoff HOB (56 + 8) and 8 without it.
  const size_t minimum = (handoff_ ? kHandoffSize : 0) + kHeaderSize;
  if (capacity % 8 != 0 || capacity < minimum) {
    throw std::invalid_argument("a HOB list capacity is a multiple of 8 that holds the empty list");
  }
  words_ = std::make_unique<uint64_t[]>(capacity / 8);
  std::memset(Data(), kFillByte, capacity);
  // The size must be set before the terminator is written, because EndHob finds its place by
  // counting back from it.
  size_ = kHeaderSize;
  WriteEndHob();
  if (handoff_) {
    uint8_t *hob = Append(kTypeHandoff, kHandoffSize);
    std::span<uint8_t> bytes{hob, kHandoffSize};
    WriteU32(bytes, 8, kHandoffVersion);
    WriteU32(bytes, 12, bootMode);
    WriteU64(bytes, 16, reinterpret_cast<uintptr_t>(Data()) + capacity_);  // EfiMemoryTop
    WriteU64(bytes, 24, reinterpret_cast<uintptr_t>(Data()));              // EfiMemoryBottom
    WriteU64(bytes, 32, reinterpret_cast<uintptr_t>(Data()) + capacity_);  // EfiFreeMemoryTop
    UpdateHandoff();
  }
}

HobList &HobList::AddGuidHob(const EFI_GUID &name, std::span<const uint8_t> data) {
  // The 28 bytes of NVRAM data give 24 + 28 = 52, rounded up to a HOB of 56 bytes.
  const size_t length = RoundUp8(kGuidHobHeaderSize + data.size());
  uint8_t *hob = Append(kTypeGuidExtension, length);
  WriteGuid({hob, length}, kHeaderSize, name);
  if (!data.empty()) std::memcpy(hob + kGuidHobHeaderSize, data.data(), data.size());
  return *this;
}

HobList &HobList::AddHob(UINT16 type, std::span<const uint8_t> body) {
  const size_t length = RoundUp8(kHeaderSize + body.size());
  uint8_t *hob = Append(type, length);
  if (!body.empty()) std::memcpy(hob + kHeaderSize, body.data(), body.size());
  return *this;
}

uint8_t *HobList::Append(UINT16 type, size_t length) {
  // The new HOB takes the place of the end-of-list HOB, which moves behind it.
  const size_t at = size_ - kHeaderSize;
  // 0xFFF8 is the largest multiple of 8 that the 16-bit length field can hold. The second test
  // leaves room for the terminator, and both run before anything is written, so a refused HOB
  // leaves the list as it was.
  if (length > 0xFFF8 || length > capacity_ - kHeaderSize - at) {
    throw std::length_error("the HOB does not fit in the list");
  }
  uint8_t *hob = Data() + at;
  // Clearing the whole HOB supplies the zero Reserved field and the zero padding behind a body
  // that is not a multiple of 8.
  std::memset(hob, 0, length);
  std::span<uint8_t> bytes{hob, length};
  WriteU16(bytes, 0, type);
  WriteU16(bytes, 2, static_cast<UINT16>(length));
  offsets_.push_back(at);
  // With the handoff HOB alone the size is 64; a 56-byte HOB then goes in at 56 and the size
  // becomes 120.
  size_ = at + length + kHeaderSize;
  WriteEndHob();
  UpdateHandoff();
  return hob;
}

void HobList::WriteEndHob() {
  std::span<uint8_t> end = EndHob();
  WriteU16(end, 0, kTypeEndOfList);
  WriteU16(end, 2, kHeaderSize);
  WriteU32(end, 4, 0);
}

void HobList::UpdateHandoff() {
  if (!handoff_ || offsets_.empty()) return;
  std::span<uint8_t> phit = Hob(0);
  const auto base = reinterpret_cast<uintptr_t>(Data());
  // For a list of 120 bytes, free memory starts at base + 120 and the end-of-list HOB is at base +
  // 112.
  WriteU64(phit, 40, base + size_);                 // EfiFreeMemoryBottom
  WriteU64(phit, 48, base + size_ - kHeaderSize);  // EfiEndOfHobList
}

std::span<uint8_t> HobList::Hob(size_t index) {
  if (index >= offsets_.size()) throw std::out_of_range("no such HOB");
  const size_t at = offsets_[index];
  // The extent comes from the recorded offsets, not from the HobLength field, so a HOB whose
  // length a test has damaged is still returned whole.
  const size_t next = index + 1 < offsets_.size() ? offsets_[index + 1] : size_ - kHeaderSize;
  return {Data() + at, next - at};
}

std::span<uint8_t> HobList::FindGuidHob(const EFI_GUID &name, size_t instance) {
  for (size_t i = 0; i < offsets_.size(); ++i) {
    std::span<uint8_t> hob = Hob(i);
    // A HOB of this type added through AddHob may be too short to hold a name; it is skipped here,
    // since GuidAt would throw on it.
    if (ReadU16(hob, 0) != kTypeGuidExtension || hob.size() < kGuidHobHeaderSize) continue;
    // The countdown runs only on a name match, so instance 1 passes over the first match and
    // returns the second.
    if (GuidAt(hob, kHeaderSize, name) && instance-- == 0) return hob;
  }
  return {};
}

UINT16 HobList::ReadU16(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<UINT16>(ReadLe(bytes, offset, 2));
}
UINT32 HobList::ReadU32(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<UINT32>(ReadLe(bytes, offset, 4));
}
UINT64 HobList::ReadU64(std::span<const uint8_t> bytes, size_t offset) { return ReadLe(bytes, offset, 8); }
void HobList::WriteU16(std::span<uint8_t> bytes, size_t offset, UINT16 value) { WriteLe(bytes, offset, 2, value); }
void HobList::WriteU32(std::span<uint8_t> bytes, size_t offset, UINT32 value) { WriteLe(bytes, offset, 4, value); }
void HobList::WriteU64(std::span<uint8_t> bytes, size_t offset, UINT64 value) { WriteLe(bytes, offset, 8, value); }
