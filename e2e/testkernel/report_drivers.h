// The driver blocks of the extensions the loader placed: every "Driver-..." entry of
// /chosen/memory-map is checked against the memory map and the block layout and reported
// as one "driver" line (address, size, bundle path and identifier, the Info.plist's and
// the executable's lengths and CRC-32s), then "drivers count=N".
#pragma once
#include "e2e/testkernel/boot_args.h"

void ReportDrivers(const BootArgs &args);
