/*
 * Writes a panic log whose report times lie a given number of seconds before the firmware's
 * current time. SetPanicLogVariable reads the clock once, so the five ages share one reference.
 * TimeBefore turns that time into seconds since 1970, subtracts the age and converts back, using
 * DaysFromCivil and its inverse CivilFromDays. The variable is set only when the whole line has
 * proved valid.
 */
#include "e2e/efi/shim/variables.h"

#include "e2e/efi/shim/report.h"
#include "e2e/efi/shim/scenario_text.h"
#include "firmware/firmware_refs.h"
#include "firmware/text.h"
#include "panic/panic_variables.h"

namespace {

constexpr INT64 kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (the usual era arithmetic).
INT64 DaysFromCivil(INT64 year, UINT32 month, UINT32 day) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end.
  year -= month <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: -1 gives
  // era -1, not 0.
  const INT64 era = (year >= 0 ? year : year - 399) / 400;
  const INT64 yearOfEra = year - era * 400;
  // (153 * m + 2) / 5 is the number of days before month m, counted from March as 0: April gives
  // 31 and May 61.
  const INT64 dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const INT64 dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era of 400 years has 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01. For
  // 1970-01-01 the era is 4 and dayOfEra 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + dayOfEra - 719468;
}

void CivilFromDays(INT64 days, EFI_TIME *time) {
  days += 719468;
  const INT64 era = (days >= 0 ? days : days - 146096) / 146097;
  const INT64 dayOfEra = days - era * 146097;
  // Takes out the leap days before dividing by 365. Day 0 has dayOfEra 135080, and (135080 - 92 +
  // 3 - 0) / 365 gives year 369 of era 4, which counts as 1970 once January is moved back to its
  // calendar year.
  const INT64 yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const INT64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const INT64 monthIndex = (5 * dayOfYear + 2) / 153;
  const UINT32 month = static_cast<UINT32>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  time->Year = static_cast<UINT16>(yearOfEra + era * 400 + (month <= 2));
  time->Month = static_cast<UINT8>(month);
  time->Day = static_cast<UINT8>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
}

// now moved back by age seconds, across midnight, month and year ends as needed.
EFI_TIME TimeBefore(const EFI_TIME &now, UINT32 age) {
  // The first operand is an INT64, so subtracting the unsigned age cannot wrap; the result may be
  // negative.
  INT64 seconds = DaysFromCivil(now.Year, now.Month, now.Day) * kSecondsPerDay + now.Hour * 3600 + now.Minute * 60 +
                  now.Second - age;
  INT64 days = seconds / kSecondsPerDay;
  INT64 inDay = seconds % kSecondsPerDay;
  // The remainder is negative for times before 1970: -1 second becomes day -1 and second 86399,
  // which is 1969-12-31 23:59:59.
  if (inDay < 0) {
    inDay += kSecondsPerDay;
    --days;
  }
  // Copying now keeps its time zone and daylight setting, so both times are on the same clock.
  EFI_TIME earlier = now;
  earlier.Nanosecond = 0;
  CivilFromDays(days, &earlier);
  earlier.Hour = static_cast<UINT8>(inDay / 3600);
  earlier.Minute = static_cast<UINT8>(inDay / 60 % 60);
  earlier.Second = static_cast<UINT8>(inDay % 60);
  return earlier;
}

}  // namespace

EFI_STATUS SetPanicLogVariable(CHAR8 *arguments) {
  EFI_TIME now = {};
  EFI_STATUS status = gRT->GetTime(&now, nullptr);
  if (EFI_ERROR(status)) {
    ShimReport("error: paniclog: the firmware has no time (status 0x%08X)", status);
    return status;
  }
  PanicInfoLog log = {};
  log.signature = kPanicLogSignature;
  // The last slot is the newest because the line gives the ages from oldest to newest.
  log.newestSlot = kPanicLogSlots - 1;
  log.lastCrc = 0;  // no report has this CRC-32 in the scenarios that use the line
  for (UINT32 slot = 0; slot < kPanicLogSlots; ++slot) {
    const CHAR8 *age = NextWord(arguments);
    bool digits = age != nullptr;
    for (const CHAR8 *c = age; digits && *c; ++c) digits = *c >= '0' && *c <= '9';
    // A missing word and one with a non-digit, such as a minus sign, both become -1 and share the
    // error below.
    const INT32 seconds = digits ? ParseDecimal32(age) : -1;
    if (seconds < 0) {
      ShimReport("error: a paniclog line needs five ages in seconds");
      return EFI_INVALID_PARAMETER;
    }
    log.panicTimes[slot] = TimeBefore(now, static_cast<UINT32>(seconds));
  }
  // A word left over means too many ages.
  if (NextWord(arguments)) {
    ShimReport("error: a paniclog line needs five ages in seconds");
    return EFI_INVALID_PARAMETER;
  }
  status = gRT->SetVariable(kPanicLogVariable, &LOADER_VENDOR_VARIABLE_GUID, kPanicLogAttributes, sizeof log, &log);
  if (EFI_ERROR(status)) {
    ShimReport("error: the panic log could not be written (status 0x%08X)", status);
    return status;
  }
  const EFI_TIME &oldest = log.panicTimes[0];
  ShimReport("panic log set, oldest %d-%d-%d %d:%d:%d", oldest.Year, oldest.Month, oldest.Day, oldest.Hour,
             oldest.Minute, oldest.Second);
  return EFI_SUCCESS;
}
