/*
 * Guards each call into a firmware service: RuntimeCall checks the entry address, hands six
 * arguments to RuntimeCallChecked as an array, and turns a nonzero clobber mask into a printed
 * failure and kNotCalled.
 */
#include "e2e/testkernel/runtime_call.h"

#include "e2e/testkernel/checks.h"
#include "e2e/testkernel/debug_console.h"
#include "e2e/testkernel/memory.h"

namespace {

struct ClobberName {
  uint64_t bit;
  const char *name;
};

void ReportClobbered(const char *service, uint64_t clobbered) {
  static constexpr ClobberName kNames[] = {
      {kClobberedRbx, "rbx"},
      {kClobberedRbp, "rbp"},
      {kClobberedRsi, "rsi"},
      {kClobberedRdi, "rdi"},
      {kClobberedR12, "r12"},
      {kClobberedR13, "r13"},
      {kClobberedR14, "r14"},
      {kClobberedR15, "r15"},
      {kInterruptsEnabled, "interrupts-enabled"},
      {kDirectionSet, "direction-flag"},
      {kStackMoved, "rsp"},
  };
  FailBegin(service);
  PutText(" broke the calling convention:");
  // Several bits can be set at once, so each match is printed: 0x101 gives " rbx
  // interrupts-enabled".
  for (const ClobberName &n : kNames)
    if (clobbered & n.bit) {
      PutText(" ");
      PutText(n.name);
    }
  LineEnd();
}

}  // namespace

uint64_t RuntimeCall(const char *service, uint64_t function, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3,
                     uint64_t a4, uint64_t a5) {
  // Jumping to a null or unmapped address would fault, so such an entry is reported and the call
  // skipped.
  if (!function || !Mapped(function, 1)) {
    FailBegin(service);
    PutText(" has no usable entry");
    PutField("address");
    PutHex0x(function);
    LineEnd();
    return kNotCalled;
  }
  const uint64_t arguments[6] = {a0, a1, a2, a3, a4, a5};
  uint64_t clobbered = 0;
  const uint64_t status = RuntimeCallChecked(function, arguments, &clobbered);
  // The service has already run here, so its effects stand even though its status is dropped.
  if (clobbered) {
    ReportClobbered(service, clobbered);
    return kNotCalled;
  }
  return status;
}
