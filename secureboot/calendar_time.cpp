#include "secureboot/calendar_time.h"

namespace {

constexpr UINT64 kSecondsPerDay = 86400;

// Days before each month, for common and for leap years.
const UINT16 kDaysBeforeMonth[2][12] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335},
};

bool IsLeapYear(UINT64 Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

// Leap years from year 1 to Year.
UINT64 LeapYearsUpTo(UINT64 Year) { return Year / 4 - Year / 100 + Year / 400; }

// Seconds from 1970-01-01 00:00:00 to the given moment of a Year >= 1970, fields in range.
UINT64 SecondsOf(UINT64 Year, UINT32 Month, UINT32 Day, UINT32 Hour, UINT32 Minute, UINT32 Second) {
  UINT64 Days = 365 * (Year - 1970) + LeapYearsUpTo(Year - 1) - LeapYearsUpTo(1969);
  Days += kDaysBeforeMonth[IsLeapYear(Year) ? 1 : 0][Month - 1] + Day - 1;
  return Days * kSecondsPerDay + (static_cast<UINT64>(Hour) * 60 + Minute) * 60 + Second;
}

bool FieldsValid(INT64 Year, INT64 Month, INT64 Day, UINT64 Hour, UINT64 Minute, UINT64 Second) {
  return Year >= 1970 && Month >= 1 && Month <= 12 && Day >= 1 && Day <= 31 && Hour <= 23 && Minute <= 59 &&
         Second <= 60;
}

}  // namespace

EFI_STATUS EfiTimeToSeconds(const EFI_TIME *Time, UINT64 *Seconds) {
  *Seconds = 0;
  if (!FieldsValid(Time->Year, Time->Month, Time->Day, Time->Hour, Time->Minute, Time->Second)) {
    return EFI_INVALID_PARAMETER;
  }
  *Seconds = SecondsOf(Time->Year, Time->Month, Time->Day, Time->Hour, Time->Minute, Time->Second);
  return EFI_SUCCESS;
}

INT32 CalendarToSeconds(INT32 Year, INT32 Month, INT32 Day, INT32 Hour, INT32 Minute, INT32 Second, UINT32 *Seconds) {
  *Seconds = 0;
  UINT32 H = static_cast<UINT32>(Hour), M = static_cast<UINT32>(Minute), S = static_cast<UINT32>(Second);
  if (!FieldsValid(Year, Month, Day, H, M, S)) return -1;
  // A 32-bit sum wraps past 2106; the wide sum taken modulo 2^32 is the same number.
  *Seconds = static_cast<UINT32>(
      SecondsOf(static_cast<UINT64>(Year), static_cast<UINT32>(Month), static_cast<UINT32>(Day), H, M, S));
  return 0;
}
