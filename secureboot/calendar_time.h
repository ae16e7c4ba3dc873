// Calendar dates as seconds since 1970-01-01 00:00:00, for the timestamps of time-based
// authenticated writes and for the validity times of certificates. Time zones and daylight
// saving are not applied; leap years are Gregorian.
#pragma once

#include "platform/uefi_types.h"

// Seconds of Time (Year >= 1970, Month 1-12, Day 1-31 whatever the month's length, Hour <= 23,
// Minute <= 59, Second <= 60). EFI_INVALID_PARAMETER with *Seconds = 0 on a field out of range.
EFI_STATUS EfiTimeToSeconds(const EFI_TIME *Time, UINT64 *Seconds);

// The same computation on signed 32-bit fields, accumulated in 32 bits (Hour, Minute and Second
// are compared as unsigned). Returns 0, or -1 on a field out of range (*Seconds is then 0).
INT32 CalendarToSeconds(INT32 Year, INT32 Month, INT32 Day, INT32 Hour, INT32 Minute, INT32 Second, UINT32 *Seconds);
