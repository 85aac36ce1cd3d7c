/*
 * Calls GetTime through the runtime table, prints every field it filled in, and then judges the
 * answer. What counts as right depends on the firmware: one limited to having no runtime clock
 * must refuse, and any other must succeed with a plausible date.
 */
#include "e2e/testkernel/reports.h"

#include "e2e/testkernel/checks.h"
#include "e2e/testkernel/debug_console.h"
#include "e2e/testkernel/runtime_call.h"
#include "e2e/testkernel/runtime_limits.h"

namespace {

constexpr int16_t kUnspecifiedTimeZone = 2047;

void PutTwo(uint32_t value) {
  if (value < 10) PutText("0");
  PutDecimal(value);
}

// Each field is tested on its own, without regard to the length of the month. The zone is in
// minutes, up to a day either way, or the unspecified value.
bool Plausible(const EfiTime &t) {
  const bool zoneOk = t.timeZone == kUnspecifiedTimeZone || (t.timeZone >= -1440 && t.timeZone <= 1440);
  return t.year >= 2000 && t.year < 2100 && t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31 && t.hour < 24 &&
         t.minute < 60 && t.second < 60 && t.nanosecond < 1000000000 && zoneOk;
}

}  // namespace

void ReportTime(const EfiRuntimeServices64 &rt) {
  // Zeroed first, so a call that fills in nothing prints zeros instead of stack contents.
  EfiTime time = {};
  EfiTimeCapabilities capabilities = {};
  const uint64_t status = RuntimeCall("GetTime", rt.getTime, Arg(&time), Arg(&capabilities));
  LineBegin("gettime");
  PutField("status");
  PutHex0x(status);
  PutField("time");
  PutDecimal(time.year);
  PutText("-");
  PutTwo(time.month);
  PutText("-");
  PutTwo(time.day);
  PutText("T");
  PutTwo(time.hour);
  PutText(":");
  PutTwo(time.minute);
  PutText(":");
  PutTwo(time.second);
  PutField("nanosecond");
  PutDecimal(time.nanosecond);
  PutField("timeZone");
  if (time.timeZone < 0) PutText("-");
  // The sign is printed separately and the magnitude follows: -90 becomes "-" and 90.
  PutDecimal(time.timeZone < 0 ? -time.timeZone : time.timeZone);
  PutField("daylight");
  PutDecimal(time.daylight);
  PutField("resolution");
  PutDecimal(capabilities.resolution);
  PutField("accuracy");
  PutDecimal(capabilities.accuracy);
  PutField("setsToZero");
  PutDecimal(capabilities.setsToZero);
  LineEnd();
  // Without a call there is no answer to judge.
  if (status == kNotCalled) return;
  if (RuntimeLimited(kLimitGetTime)) {
    Check(status == kEfiUnsupported, "gettime: a firmware without a runtime clock did not answer EFI_UNSUPPORTED");
    return;
  }
  if (Check(status == kEfiSuccess, "gettime: the clock did not answer"))
    Check(Plausible(time), "gettime: the time read is not a plausible date");
}
