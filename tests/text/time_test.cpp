/*
 * Checks the EFI_TIME helpers: adding a second with its carries, ordering two times, and turning a
 * time into seconds since 1970. The first three tests are pure tables built with T and compared
 * through Same or the raw result. The last one sets and advances the simulated firmware clock, so
 * it needs the SimTest fixture.
 */
#include "firmware/text.h"
#include "tests/support/sim_test.h"

namespace {

// Nothing is range-checked here, which lets the tables build times such as month 13 or hour 24.
// Fields not named stay zero.
EFI_TIME T(int y, int mo, int d, int h, int mi, int s, INT16 tz = EFI_UNSPECIFIED_TIMEZONE) {
  EFI_TIME t{};
  t.Year = static_cast<UINT16>(y);
  t.Month = static_cast<UINT8>(mo);
  t.Day = static_cast<UINT8>(d);
  t.Hour = static_cast<UINT8>(h);
  t.Minute = static_cast<UINT8>(mi);
  t.Second = static_cast<UINT8>(s);
  t.TimeZone = tz;
  return t;
}

bool Same(const EFI_TIME &a, const EFI_TIME &b) { return EfiTimeCompare(&a, &b) == 0; }

struct AddCase {
  EFI_TIME before, after;
};

TEST(TextTime, AddSecondCarries) {
  const AddCase cases[] = {
      {T(2016, 2, 28, 23, 59, 59), T(2016, 2, 29, 0, 0, 0)}, {T(2015, 2, 28, 23, 59, 59), T(2015, 3, 1, 0, 0, 0)},
      {T(2000, 2, 28, 23, 59, 59), T(2000, 2, 29, 0, 0, 0)},  // divisible by 400
      {T(2100, 2, 28, 23, 59, 59), T(2100, 3, 1, 0, 0, 0)},   // divisible by 100
      {T(2015, 12, 31, 23, 59, 59), T(2016, 1, 1, 0, 0, 0)}, {T(2015, 4, 30, 23, 59, 59), T(2015, 5, 1, 0, 0, 0)},
      {T(2015, 7, 31, 23, 59, 59), T(2015, 8, 1, 0, 0, 0)},  {T(2015, 8, 30, 23, 59, 59), T(2015, 8, 31, 0, 0, 0)},
      {T(2015, 1, 1, 10, 59, 59), T(2015, 1, 1, 11, 0, 0)},  {T(2015, 1, 1, 10, 10, 10), T(2015, 1, 1, 10, 10, 11)},
  };
  for (const auto &c : cases) {
    EFI_TIME t = c.before;
    EfiTimeAddSecond(&t);
    // The int casts matter: Month and Day are UINT8 and would print as characters.
    EXPECT_TRUE(Same(t, c.after)) << c.before.Year << "-" << int(c.before.Month) << "-" << int(c.before.Day);
  }
}

TEST(TextTime, CompareIgnoresSubSecondsAndZone) {
  EFI_TIME a = T(2020, 5, 5, 5, 5, 5), b = a;
  b.Nanosecond = 999;
  b.TimeZone = 60;
  b.Daylight = 1;
  EXPECT_EQ(EfiTimeCompare(&a, &b), 0);
  EFI_TIME later = T(2020, 5, 5, 5, 5, 6);
  EXPECT_EQ(EfiTimeCompare(&a, &later), -1);
  EXPECT_EQ(EfiTimeCompare(&later, &a), 1);
  // The year has to decide first: 2019-12-31 is earlier than 2020-05-05 although its month, day
  // and time are larger.
  EFI_TIME earlierYearLaterMonth = T(2019, 12, 31, 23, 59, 59);
  EXPECT_EQ(EfiTimeCompare(&earlierYearLaterMonth, &a), -1);
}

struct SecondsCase {
  EFI_TIME time;
  UINT32 seconds;
};

TEST(TextTime, ToSecondsTable) {
  // Zero stands for a time that is refused: a year outside 1998 to 2099, a field out of range, or
  // a zone beyond 1440 minutes. A zone is added to reach UTC, so 60 gives 3600 seconds more.
  const SecondsCase cases[] = {
      {T(2000, 1, 1, 0, 0, 0), 946684800u},
      {T(1997, 12, 31, 0, 0, 0), 0},
      {T(2100, 1, 1, 0, 0, 0), 0},
      {T(1998, 1, 1, 0, 0, 0), 883612800u},
      {T(2016, 3, 1, 12, 30, 15), 1456835415u},
      {T(2000, 1, 1, 0, 0, 0, 60), 946684800u + 3600u},
      {T(2000, 1, 1, 0, 0, 0, -1441), 0},
      {T(2000, 1, 1, 0, 0, 0, 1441), 0},
      {T(2000, 13, 1, 0, 0, 0), 0},
      {T(2000, 1, 0, 0, 0, 0), 0},
      {T(2000, 1, 1, 24, 0, 0), 0},
      {T(2000, 1, 1, 0, 60, 0), 0},
      {T(2000, 1, 1, 0, 0, 60), 0},
  };
  for (const auto &c : cases) EXPECT_EQ(EfiTimeToSeconds(&c.time), c.seconds) << c.time.Year << " " << c.time.TimeZone;
}

class TextClockTest : public SimTest {};

TEST_F(TextClockTest, CurrentSecondsFollowTheFirmwareClock) {
  simfw::SetTime(T(2000, 1, 1, 0, 0, 0));
  // The clock advances in nanoseconds: 90 times 10^9 is 90 seconds.
  simfw::AdvanceClock(90ull * 1000000000ull);
  EXPECT_EQ(GetCurrentSeconds(), 946684800u + 90u);
}

}  // namespace
