// The shim's report: one line per fact, "SHIM: " first, on the console (which the
// firmware mirrors to the serial port) and on the debug console, for the runner to read.
#pragma once
#include "efi/efi.h"

void ShimReport(const CHAR8 *format, ...);
// The same line on the debug console only: for calls the loader makes while its picture is
// on the screen, where console text would scroll the picture away.
void ShimDebugReport(const CHAR8 *format, ...);
