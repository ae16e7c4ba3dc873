// The board's flash access protocol over a simulated NOR flash device. The device is mapped so
// that device offset 0 is at flash address Base. Erase and Write are refused unless writes are
// enabled; Erase erases every 4 KiB page that its range touches, so the bytes around the range
// are lost unless the caller restores them.
#pragma once

#include <cstdint>

#include "platform/flash_access_protocol.h"
#include "sim/nor_flash.h"

class SimPlatform;

class FlashAccess {
 public:
  static constexpr EFI_GUID kProtocolGuid = FLASH_ACCESS_PROTOCOL_GUID_INIT;
  static constexpr UINT64 kDefaultBase = 0xFF000000;
  // What Erase and Write return while writes are disabled.
  static constexpr EFI_STATUS kRefusedStatus = EFI_WRITE_PROTECTED;

  // At most one exists at a time; the protocol functions reach it through Current().
  explicit FlashAccess(NorFlash &device, UINT64 base = kDefaultBase);
  ~FlashAccess();
  FlashAccess(const FlashAccess &) = delete;
  FlashAccess &operator=(const FlashAccess &) = delete;

  static FlashAccess *Current() { return current_; }

  FLASH_ACCESS_PROTOCOL *Protocol() { return &protocol_; }
  // Installs the protocol on a new handle of Platform. This object must outlive the driver's use.
  EFI_HANDLE Install(SimPlatform &platform);

  NorFlash &Device() { return device_; }
  UINT64 Base() const { return base_; }
  // The flash address of a device offset.
  UINT64 AddressOf(uint64_t offset) const { return base_ + offset; }

  bool WritesEnabled() const { return writesEnabled_; }
  uint64_t EnableCalls() const { return enableCalls_; }
  uint64_t DisableCalls() const { return disableCalls_; }
  // Erase and Write calls refused because writes were disabled: driver faults.
  uint64_t RefusedCalls() const { return refusedCalls_; }

  // The nth next EnableWrites call (1 = the next one) and the Times - 1 after it fail with
  // EFI_DEVICE_ERROR and leave writes disabled.
  void FailEnableWrites(uint64_t nth, uint64_t times = 1);

 private:
  static EFI_STATUS EFIAPI Read(UINT64 address, UINT64 size, VOID *buffer);
  static EFI_STATUS EFIAPI Erase(UINT64 address, UINT64 size);
  static EFI_STATUS EFIAPI Write(UINT64 address, UINT64 size, VOID *buffer);
  static EFI_STATUS EFIAPI EnableWrites();
  static EFI_STATUS EFIAPI DisableWrites();

  // The device offset of [Address, Address + Size), if the range lies on the device.
  bool ToOffset(UINT64 address, UINT64 size, uint64_t *offset) const;

  static inline FlashAccess *current_ = nullptr;

  NorFlash &device_;
  UINT64 base_;
  FLASH_ACCESS_PROTOCOL protocol_{};
  bool writesEnabled_ = false;
  uint64_t enableCalls_ = 0;
  uint64_t disableCalls_ = 0;
  uint64_t refusedCalls_ = 0;
  uint64_t failFromCall_ = 0;  // EnableWrites calls numbered [failFromCall_, failUntilCall_) fail
  uint64_t failUntilCall_ = 0;
};
