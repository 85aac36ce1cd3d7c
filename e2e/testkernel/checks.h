// Every check the kernel makes goes through here: a failed one is reported at once as a
// "KERNEL: FAIL ..." line and counted, and a run with any failure ends with a non-zero
// exit code instead of the firmware's shutdown.
#pragma once
#include "e2e/qemu_debug_ports.h"
#include "e2e/testkernel/kernel_types.h"

// Writing V to QEMU's exit device (kDebugExitPort) ends QEMU with status V * 2 + 1.

// Begins a "KERNEL: FAIL what" line and counts it; the caller may add pieces and must end it.
void FailBegin(const char *what);
// A whole failure line.
void Fail(const char *what);
// Fails with what when condition is false; returns condition.
bool Check(bool condition, const char *what);

uint32_t FailureCount();

// Ends the run through the exit device with the failure count (at least 1), or halts
// where there is none.
[[noreturn]] void ExitFailed();
