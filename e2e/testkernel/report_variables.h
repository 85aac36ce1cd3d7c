// The variable services through the 64-bit runtime table: the scenario's probe (set by
// the platform shim before the loader ran), "IdlePML4" as the loader stored it, a
// variable written and read back, one that is missing, the names the firmware lists and
// the deletion of what was written.
#pragma once
#include "e2e/testkernel/boot_args.h"
#include "e2e/testkernel/efi64.h"

void ReportVariables(const EfiRuntimeServices64 &rt, const BootArgs &args);
