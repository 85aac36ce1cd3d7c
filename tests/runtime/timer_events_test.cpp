// Timers fire as the simulated clock advances, on the 10 ms firmware tick: also a timer set
// after the clock was last advanced with nothing armed, and one that a notify arms.
#include "tests/support/sim_test.h"

namespace {

constexpr uint64_t kMs = 1'000'000;  // ns

struct Fired {
  int count = 0;
  EFI_EVENT rearm = nullptr;  // set again from the notify, 5 ms out
};

void EFIAPI CountFiring(EFI_EVENT, void *context) {
  auto *fired = static_cast<Fired *>(context);
  ++fired->count;
  if (fired->rearm) simfw::SystemTable()->BootServices->SetTimer(fired->rearm, TimerRelative, 5 * kMs / 100);
}

class TimerEventsTest : public SimTest {
 protected:
  EFI_EVENT Timer(Fired *fired) {
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountFiring, fired, &event), EFI_SUCCESS);
    return event;
  }
  static EFI_BOOT_SERVICES *bs() { return simfw::SystemTable()->BootServices; }
};

TEST_F(TimerEventsTest, FireOnTheTickAtOrAfterTheirTime) {
  Fired once, periodic, chained, second;
  EFI_EVENT a = Timer(&once), b = Timer(&periodic), c = Timer(&chained), d = Timer(&second);
  simfw::AdvanceClock(50 * kMs);  // nothing armed yet
  ASSERT_EQ(bs()->SetTimer(a, TimerRelative, 25 * kMs / 100), EFI_SUCCESS);
  ASSERT_EQ(bs()->SetTimer(b, TimerPeriodic, 20 * kMs / 100), EFI_SUCCESS);
  chained.rearm = d;
  ASSERT_EQ(bs()->SetTimer(c, TimerRelative, 10 * kMs / 100), EFI_SUCCESS);
  const struct {
    uint64_t advance;
    int once, periodic, chained, second;
  } steps[] = {
      {5 * kMs, 0, 0, 0, 0},   // 55 ms
      {5 * kMs, 0, 0, 1, 0},   // 60: the chained timer, which arms the second for 65, the 70 tick
      {9 * kMs, 0, 0, 1, 0},   // 69
      {1 * kMs, 0, 1, 1, 1},   // 70
      {5 * kMs, 0, 1, 1, 1},   // 75: the one-shot is due, its tick is 80
      {5 * kMs, 1, 1, 1, 1},   // 80
      {20 * kMs, 1, 2, 1, 1},  // 100
      {40 * kMs, 1, 4, 1, 1},  // 140
  };
  for (const auto &s : steps) {
    simfw::AdvanceClock(s.advance);
    EXPECT_EQ(once.count, s.once) << simfw::NowNanoseconds() / kMs << " ms";
    EXPECT_EQ(periodic.count, s.periodic) << simfw::NowNanoseconds() / kMs << " ms";
    EXPECT_EQ(chained.count, s.chained) << simfw::NowNanoseconds() / kMs << " ms";
    EXPECT_EQ(second.count, s.second) << simfw::NowNanoseconds() / kMs << " ms";
  }
  for (EFI_EVENT e : {a, b, c, d}) bs()->CloseEvent(e);
}

}  // namespace
