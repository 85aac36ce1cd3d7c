// SMBIOS as a kernel finds it after the hand-off, and the tree's addresses of the firmware
// tables: every address must name what it names before the runtime move.
#pragma once
#include "e2e/testkernel/boot_args.h"

void ReportSmbios(const BootArgs &args);
