// The shim's report: one line per fact, "SHIM: " first, on the console (which the
// firmware mirrors to the serial port) and on the debug console, for the runner to read.
#pragma once
#include "efi/efi.h"

void ShimReport(const CHAR8 *format, ...);
// From now on reports go to the debug console only: text on the console would be drawn
// over a screen the harness compares with the host's rendering.
void ShimReportQuietConsole();
