// The real-time clock of the simulated platform: a settable time that stands still until a test
// moves it.
#pragma once

#include "platform/uefi_tables.h"

class SimClock {
 public:
  static constexpr INT16 kUnspecifiedTimeZone = 0x07FF;
  // 2024-03-15 10:20:30, no time zone.
  static constexpr EFI_TIME kDefaultTime = {2024, 3, 15, 10, 20, 30, 0, 0, kUnspecifiedTimeZone, 0, 0};

  const EFI_TIME &Now() const { return now_; }
  void Set(const EFI_TIME &time) { now_ = time; }
  // Every GetTime call returns Status without writing anything; EFI_SUCCESS restores the clock.
  void FailGetTime(EFI_STATUS status) { failure_ = status; }

  // The GetTime runtime service.
  EFI_STATUS GetTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities) const;

 private:
  EFI_TIME now_ = kDefaultTime;
  EFI_STATUS failure_ = EFI_SUCCESS;
};
