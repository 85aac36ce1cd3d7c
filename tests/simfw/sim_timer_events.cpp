// A view of the firmware's timer events, for tests of timer-driven work.
#include "tests/simfw/sim_state.h"

namespace simfw {

std::vector<TimerEventInfo> TimerEvents() {
  std::vector<TimerEventInfo> events;
  for (const detail::Event &e : detail::S().events)
    if (e.type & EVT_TIMER) events.push_back({e.type, e.tpl, e.dueAt != 0, e.period});
  return events;
}

}  // namespace simfw
