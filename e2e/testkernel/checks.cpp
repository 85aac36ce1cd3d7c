/*
 * Keeps one file-local count of failures, which also supplies the exit code.
 */
#include "e2e/testkernel/checks.h"

#include "e2e/testkernel/debug_console.h"
#include "e2e/testkernel/port_io.h"

namespace {

uint32_t gFailures = 0;

}  // namespace

void FailBegin(const char *what) {
  ++gFailures;
  LineBegin("FAIL ");
  PutText(what);
}

void Fail(const char *what) {
  FailBegin(what);
  LineEnd();
}

bool Check(bool condition, const char *what) {
  if (!condition) Fail(what);
  return condition;
}

uint32_t FailureCount() { return gFailures; }

void ExitFailed() {
  // Capped at 0x7F so that V * 2 + 1 still fits in eight bits: 127 gives 255.
  PortWrite32(kDebugExitPort, gFailures ? (gFailures < 0x7F ? gFailures : 0x7F) : 1);
  HaltForever();
}
