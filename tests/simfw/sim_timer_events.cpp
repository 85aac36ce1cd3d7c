// Events, timers and task priorities of the simulated firmware, as real firmware runs them:
// a notify function runs only while the priority is below its own (signals made while the
// priority is raised wait for RestoreTPL), runs at its own priority, may close its own
// event, and a periodic timer is signalled once for every period that passed.
#include <algorithm>
#include <stdexcept>

#include "tests/simfw/sim_state.h"

namespace simfw::detail {
namespace {

Event *AsEvent(EFI_EVENT e) {
  for (auto &candidate : S().events)
    if (&candidate == e) return &candidate;
  return nullptr;
}

// The types the firmware knows; any other bit pattern is refused.
bool KnownEventType(UINT32 type) {
  const UINT32 plain = type & ~EVT_RUNTIME;
  switch (plain) {
    case 0:
    case EVT_TIMER:
    case EVT_NOTIFY_WAIT:
    case EVT_NOTIFY_SIGNAL:
    case EVT_TIMER | EVT_NOTIFY_WAIT:
    case EVT_TIMER | EVT_NOTIFY_SIGNAL:
    case EVT_SIGNAL_EXIT_BOOT_SERVICES:
      return true;
    default:
      return type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
  }
}

bool Notifies(const Event &e) { return (e.type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) != 0; }

uint64_t gQueueOrder = 0;

// Runs queued notify functions whose priority is above the current one, highest first and
// in signal order within a priority. Each may close its own event or signal others.
void DispatchNotifies() {
  for (;;) {
    Event *next = nullptr;
    for (auto &e : S().events) {
      if (!e.queued || e.tpl <= S().tpl) continue;
      if (!next || e.tpl > next->tpl || (e.tpl == next->tpl && e.queuedAt < next->queuedAt)) next = &e;
    }
    if (!next) return;
    next->queued = false;
    if (next->type & EVT_NOTIFY_SIGNAL) next->signaled = false;
    const EFI_TPL saved = S().tpl;
    S().tpl = next->tpl;
    next->notify(next, next->context);  // next may be gone from here on
    S().tpl = saved;
  }
}

void Queue(Event &e) {
  if (!e.notify || e.queued) return;
  e.queued = true;
  e.queuedAt = ++gQueueOrder;
}

}  // namespace

EFI_TPL EFIAPI RaiseTPL(EFI_TPL newTpl) {
  const EFI_TPL old = S().tpl;
  if (newTpl < old) throw std::runtime_error("simfw: RaiseTPL to a lower priority");
  S().tpl = newTpl;
  return old;
}

void EFIAPI RestoreTPL(EFI_TPL oldTpl) {
  if (oldTpl > S().tpl) throw std::runtime_error("simfw: RestoreTPL to a higher priority");
  S().tpl = oldTpl;
  DispatchNotifies();
}

namespace {

bool IsReady(Event &e) {
  if (e.isKeyEvent) return !S().keys.empty();
  return e.signaled;
}

// A wait event that is not ready gets its notify function run, which may signal it (or
// close it: callers look the event up again).
void PollWaitEvent(Event &e) {
  if (IsReady(e) || !(e.type & EVT_NOTIFY_WAIT) || !e.notify) return;
  Queue(e);
  DispatchNotifies();
}

}  // namespace

void Signal(Event &e) {
  e.signaled = true;
  if (e.type & EVT_NOTIFY_SIGNAL) {
    Queue(e);
    DispatchNotifies();
  }
}

// Timers are looked at on the firmware's timer tick, as on real firmware: a timer fires on
// the first tick at or after its time, at most once a tick, and a periodic timer that fell
// behind catches up with the ticks, not with every period it missed.
namespace {

constexpr uint64_t kTickNanoseconds = 10'000'000;

uint64_t TickAtOrAfter(uint64_t time) { return (time + kTickNanoseconds - 1) / kTickNanoseconds * kTickNanoseconds; }

uint64_t NextTimerTick() {
  uint64_t next = 0;
  for (auto &e : S().events)
    if (e.dueAt && (!next || e.dueAt < next)) next = e.dueAt;
  return next ? TickAtOrAfter(next) : 0;
}

}  // namespace

void FireDueTimers() {
  uint64_t tick = NextTimerTick();
  for (; tick && tick <= S().clock; tick = NextTimerTick()) {
    std::vector<EFI_EVENT> due;
    for (auto &e : S().events) {
      if (!e.dueAt || e.dueAt > tick) continue;
      if (e.period)
        e.dueAt += ((tick - e.dueAt) / e.period + 1) * e.period;  // the first time after this tick
      else
        e.dueAt = 0;
      due.push_back(&e);
    }
    for (EFI_EVENT e : due)
      if (Event *event = AsEvent(e)) Signal(*event);  // an earlier notify may have closed it
  }
  S().noTimerDueBefore = tick ? tick : UINT64_MAX;
}

void SignalExitBootServicesEvents() {
  std::vector<EFI_EVENT> group;
  for (auto &e : S().events)
    if (e.type == EVT_SIGNAL_EXIT_BOOT_SERVICES) group.push_back(&e);
  for (EFI_EVENT e : group)
    if (Event *event = AsEvent(e)) Signal(*event);  // an earlier notify may have closed it
}

EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void *context, EFI_EVENT *event) {
  if (!CheckBootServices("CreateEvent")) return EFI_UNSUPPORTED;
  if (!event || !KnownEventType(type)) return EFI_INVALID_PARAMETER;
  if ((type & EVT_NOTIFY_WAIT) && (type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  Event created{type, tpl, nullptr, nullptr};
  if (Notifies(created)) {
    if (!notify || (tpl != TPL_CALLBACK && tpl != TPL_NOTIFY)) return EFI_INVALID_PARAMETER;
    created.notify = notify;
    created.context = context;
  }
  S().events.push_back(created);
  *event = &S().events.back();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 triggerTime) {
  Event *e = AsEvent(event);
  if (!e || !(e->type & EVT_TIMER) || type > TimerRelative) return EFI_INVALID_PARAMETER;
  if (type == TimerCancel) {
    e->dueAt = 0;
    return EFI_SUCCESS;
  }
  const uint64_t delay = std::max<uint64_t>(triggerTime * 100, 1);  // 100 ns units
  e->dueAt = S().clock + delay;
  S().noTimerDueBefore = 0;
  e->period = type == TimerPeriodic ? delay : 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SignalEvent(EFI_EVENT event) {
  Event *e = AsEvent(event);
  if (!e) return EFI_INVALID_PARAMETER;
  Signal(*e);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CloseEvent(EFI_EVENT event) {
  for (auto it = S().events.begin(); it != S().events.end(); ++it)
    if (&*it == event) {
      S().events.erase(it);
      return EFI_SUCCESS;
    }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI CheckEvent(EFI_EVENT event) {
  Event *e = AsEvent(event);
  if (!e || (e->type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  FireDueTimers();
  PollWaitEvent(*e);
  if (!(e = AsEvent(event))) return EFI_NOT_READY;
  if (IsReady(*e)) {
    if (!e->isKeyEvent) e->signaled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

// Advances the virtual clock from tick to tick of the timers until one of the events is ready.
EFI_STATUS EFIAPI WaitForEvent(UINTN count, EFI_EVENT *events, UINTN *index) {
  if (!CheckBootServices("WaitForEvent")) return EFI_UNSUPPORTED;
  if (!count || !events || !index) return EFI_INVALID_PARAMETER;
  if (S().tpl != TPL_APPLICATION) return EFI_UNSUPPORTED;
  for (UINTN i = 0; i < count; ++i) {
    Event *e = AsEvent(events[i]);
    if (!e || (e->type & EVT_NOTIFY_SIGNAL)) {
      *index = i;
      return EFI_INVALID_PARAMETER;
    }
  }
  for (int rounds = 0; rounds < 1000000; ++rounds) {
    FireDueTimers();
    for (UINTN i = 0; i < count; ++i) {
      Event *e = AsEvent(events[i]);
      if (!e) return EFI_INVALID_PARAMETER;
      PollWaitEvent(*e);
      if (!(e = AsEvent(events[i]))) return EFI_INVALID_PARAMETER;
      if (IsReady(*e)) {
        if (!e->isKeyEvent) e->signaled = false;
        *index = i;
        return EFI_SUCCESS;
      }
    }
    const uint64_t next = NextTimerTick();
    if (!next) throw std::runtime_error("simfw: WaitForEvent would wait forever");
    S().clock = std::max(S().clock, next);
  }
  throw std::runtime_error("simfw: WaitForEvent did not finish");
}

}  // namespace simfw::detail

namespace simfw {

std::vector<TimerEventInfo> TimerEvents() {
  std::vector<TimerEventInfo> events;
  for (const detail::Event &e : detail::S().events)
    if (e.type & EVT_TIMER) events.push_back({e.type, e.tpl, e.dueAt != 0, e.period});
  return events;
}

}  // namespace simfw
