// The platform's mirror table protocol stand-in: an interface whose first member points to a
// structure holding, at offset 28, the 32-bit physical address of the "ACAB" table, which lists
// the CAL1 (512 bytes), CA10 and CA11 (1024 bytes each) buffers. All of it lives in one block of
// boot-time memory below 4 GiB, as on the board.
#pragma once

#include <cstdint>
#include <span>

#include "platform/uefi_types.h"

class SimPlatform;

class MirrorTable {
 public:
  static constexpr EFI_GUID kProtocolGuid = {0x13D37DF1, 0x017E, 0x4B16, {0xBD, 0xA8, 0xA3, 0xA4, 0x4D, 0xF8, 0x7C, 0xA4}};
  static constexpr size_t kSizes[3] = {512, 1024, 1024};

  // Buffers filled with Fill; Signature is what the table starts with ("ACAB" unless a test wants
  // another).
  explicit MirrorTable(uint8_t fill = 0x00, uint32_t signature = 0x42414341);
  ~MirrorTable();
  MirrorTable(const MirrorTable &) = delete;
  MirrorTable &operator=(const MirrorTable &) = delete;

  void Install(SimPlatform &platform);
  // Buffer 0 (CAL1), 1 (CA10) or 2 (CA11).
  std::span<uint8_t> Buffer(int index);
  // Removes a buffer from the table (its address becomes 0).
  void Drop(int index);
  uint32_t TableAddress() const;

 private:
  struct Interface {
    VOID *info;
  };
  uint8_t *block_ = nullptr;
  Interface interface_{};
};
