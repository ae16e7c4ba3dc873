// A PI HOB list as the earlier boot phase hands it over, built in host memory for tests. Every HOB
// starts with the generic header {UINT16 HobType; UINT16 HobLength; UINT32 Reserved}, HobLength
// covers the whole HOB and is a multiple of 8, and the list ends with the end-of-list HOB. The
// bytes are laid out little-endian, field by field, so a test can build exactly the list the
// driver will walk.
//
// The list lives in one buffer of fixed capacity that never moves, so Data() can be published
// before or after HOBs are added. It is host memory, not simulated memory: the driver must not
// free it, and it does not count as a boot-time allocation. The list must outlive the driver's use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/uefi_types.h"

// C0EC00FD-C2F8-4E47-90EF-9C8155285BEC: the GUID-extension HOB that describes the NVRAM areas.
inline constexpr EFI_GUID kNvramHobGuid = {
    0xC0EC00FD, 0xC2F8, 0x4E47, {0x90, 0xEF, 0x9C, 0x81, 0x55, 0x28, 0x5B, 0xEC}};

// The 28 bytes that follow the name GUID in the NVRAM set-up HOB: MainArea (u64), BackupArea
// (u64), AreaSize (u32), a u32 left zero, NvramFlags (u32). From the start of the HOB they sit at
// 24, 32, 40, 44 and 48.
std::vector<uint8_t> NvramHobData(UINT64 mainArea, UINT64 backupArea, UINT32 areaSize, UINT32 nvramFlags);

class HobList {
 public:
  // 7739F24C-93D7-11D4-9A3A-0090273FC14D: the configuration table entry that points at the list.
  static constexpr EFI_GUID kHobListGuid = {
      0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

  static constexpr UINT16 kTypeHandoff = 0x0001;
  static constexpr UINT16 kTypeGuidExtension = 0x0004;
  static constexpr UINT16 kTypeEndOfList = 0xFFFF;

  static constexpr size_t kHeaderSize = 8;
  // Header and name GUID of a GUID-extension HOB; its data follows.
  static constexpr size_t kGuidHobHeaderSize = kHeaderSize + sizeof(EFI_GUID);
  // Header, Version, BootMode, then EfiMemoryTop, EfiMemoryBottom, EfiFreeMemoryTop,
  // EfiFreeMemoryBottom and EfiEndOfHobList (u64 each).
  static constexpr size_t kHandoffSize = 56;
  static constexpr UINT32 kHandoffVersion = 0x0009;
  static constexpr size_t kDefaultCapacity = 64 * 1024;

  // Whether the list opens with the phase handoff information table HOB.
  enum class Handoff { Present, Absent };

  // Bytes past the end of the list hold this, so a walk that overruns the end shows up.
  static constexpr uint8_t kFillByte = 0xAF;

  // A list that holds only its end-of-list HOB (after the handoff HOB when there is one). The
  // handoff HOB describes the buffer: memory bottom and top are its ends, free memory starts after
  // the end-of-list HOB, and EfiEndOfHobList is the address of the end-of-list HOB; both follow
  // the list as it grows. Capacity (a multiple of 8) counts every byte of the list, end-of-list
  // HOB included; one too small for the empty list is refused with std::invalid_argument.
  explicit HobList(Handoff handoff = Handoff::Present, size_t capacity = kDefaultCapacity,
                   UINT32 bootMode = 0);
  HobList(const HobList &) = delete;
  HobList &operator=(const HobList &) = delete;

  // Appends a GUID-extension HOB carrying Data, zero-padded to a multiple of 8 bytes, before the
  // end-of-list HOB. Throws std::length_error when the list would outgrow its capacity.
  HobList &AddGuidHob(const EFI_GUID &name, std::span<const uint8_t> data);
  // Appends a HOB of any type whose bytes after the generic header are Body, zero-padded to a
  // multiple of 8, e.g. a resource descriptor or a memory allocation HOB for the driver to skip.
  HobList &AddHob(UINT16 type, std::span<const uint8_t> body);

  // The start of the list: what the configuration table entry points at. 8-byte aligned.
  uint8_t *Data() { return reinterpret_cast<uint8_t *>(words_.get()); }
  const uint8_t *Data() const { return reinterpret_cast<const uint8_t *>(words_.get()); }
  // Bytes in use, end-of-list HOB included.
  size_t Size() const { return size_; }
  size_t Capacity() const { return capacity_; }

  // HOBs before the end-of-list HOB, the handoff HOB included.
  size_t Count() const { return offsets_.size(); }
  // The whole of the Index-th HOB (0 = the first one, the handoff HOB when there is one), header
  // included, writable so that tests can damage it. Throws std::out_of_range past the last one.
  std::span<uint8_t> Hob(size_t index);
  // The whole of the Instance-th GUID-extension HOB named Name, or an empty span.
  std::span<uint8_t> FindGuidHob(const EFI_GUID &name, size_t instance = 0);
  // The end-of-list HOB.
  std::span<uint8_t> EndHob() { return {Data() + size_ - kHeaderSize, kHeaderSize}; }

  // Little-endian reads and writes of HOB fields. Throw std::out_of_range past the end of Bytes.
  static UINT16 ReadU16(std::span<const uint8_t> bytes, size_t offset);
  static UINT32 ReadU32(std::span<const uint8_t> bytes, size_t offset);
  static UINT64 ReadU64(std::span<const uint8_t> bytes, size_t offset);
  static void WriteU16(std::span<uint8_t> bytes, size_t offset, UINT16 value);
  static void WriteU32(std::span<uint8_t> bytes, size_t offset, UINT32 value);
  static void WriteU64(std::span<uint8_t> bytes, size_t offset, UINT64 value);

 private:
  // Claims room for a HOB of Length bytes in front of the end-of-list HOB and writes its header.
  uint8_t *Append(UINT16 type, size_t length);
  void WriteEndHob();
  void UpdateHandoff();

  std::unique_ptr<uint64_t[]> words_;  // the buffer, as words so that it is 8-byte aligned
  size_t capacity_;
  size_t size_ = 0;
  bool handoff_;
  std::vector<size_t> offsets_;  // of each HOB before the end-of-list HOB
};
