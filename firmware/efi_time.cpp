/*
 * Compares EFI_TIME values, moves one on by a second and turns one into seconds since 1970; the
 * last two share the month lengths. The conversion returns 0 for fields out of range, and the
 * clock reader also returns 0 when the clock is missing or fails, so callers must take 0 as "no
 * time".
 */
#include "firmware/firmware_refs.h"
#include "firmware/text.h"

namespace {

bool IsLeapYear(UINT32 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

UINT32 DaysInMonth(UINT32 month, UINT32 year) {
  if (month == 2) return IsLeapYear(year) ? 29 : 28;
  if (month > 12) return 31;  // a firmware clock can hold garbage; keep the shift in range
  // Bit n of 0x15AA is set when month n has 31 days; shifted by 4 its low bit is 0, so April gets
  // 30.
  return (0x15AA >> month) & 1 ? 31 : 30;
}

template <typename T>
INTN Order(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

INTN EfiTimeCompare(const EFI_TIME *a, const EFI_TIME *b) {
  if (INTN c = Order(a->Year, b->Year)) return c;
  if (INTN c = Order(a->Month, b->Month)) return c;
  if (INTN c = Order(a->Day, b->Day)) return c;
  if (INTN c = Order(a->Hour, b->Hour)) return c;
  if (INTN c = Order(a->Minute, b->Minute)) return c;
  return Order(a->Second, b->Second);
}

void EfiTimeAddSecond(EFI_TIME *t) {
  if (++t->Second < 60) return;
  t->Second = 0;
  if (++t->Minute < 60) return;
  t->Minute = 0;
  if (++t->Hour <= 23) return;
  t->Hour = 0;
  if (++t->Day <= DaysInMonth(t->Month, t->Year)) return;
  t->Day = 1;
  if (++t->Month <= 12) return;
  t->Month = 1;
  ++t->Year;
}

UINT32 EfiTimeToSeconds(const EFI_TIME *t) {
  if (t->Year < 1998 || t->Year > 2099 || t->Month < 1 || t->Month > 12 || t->Day < 1 || t->Day > 31 || t->Hour > 23 ||
      t->Minute > 59 || t->Second > 59)
    return 0;
  if (t->TimeZone != EFI_UNSPECIFIED_TIMEZONE && (t->TimeZone < -1440 || t->TimeZone > 1440)) return 0;
  UINT32 days = 0;
  for (UINT32 y = 1970; y < t->Year; ++y) days += IsLeapYear(y) ? 366 : 365;
  for (UINT32 m = 1; m < t->Month; ++m) days += DaysInMonth(m, t->Year);
  days += t->Day - 1u;
  UINT32 seconds = days * 86400u + t->Hour * 3600u + t->Minute * 60u + t->Second;
  // TimeZone is the minutes to add to local time to reach UTC. A negative one works through
  // unsigned wrap: -60 takes off 3600 seconds.
  if (t->TimeZone != EFI_UNSPECIFIED_TIMEZONE) seconds += static_cast<UINT32>(static_cast<INT32>(t->TimeZone) * 60);
  return seconds;
}

UINT32 GetCurrentSeconds() {
  if (!gRT) return 0;
  EFI_TIME now{};
  if (EFI_ERROR(gRT->GetTime(&now, nullptr))) return 0;
  return EfiTimeToSeconds(&now);
}
