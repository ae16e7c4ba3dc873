#include "sim/sim_clock.h"

EFI_STATUS SimClock::GetTime(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities) const {
  if (failure_ != EFI_SUCCESS) return failure_;
  if (time == nullptr) return EFI_INVALID_PARAMETER;
  *time = now_;
  if (capabilities != nullptr) {
    capabilities->Resolution = 1;           // one tick per second
    capabilities->Accuracy = 50000000;      // 50 ppm, in parts per trillion
    capabilities->SetsToZero = 0;
  }
  return EFI_SUCCESS;
}
