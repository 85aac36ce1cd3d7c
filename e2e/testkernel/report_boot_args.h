// The boot-arguments record: each field on a line of its own, then the whole page as a
// hex block ("record") for dtdump --boot-args.
#pragma once
#include "e2e/testkernel/boot_args.h"

void ReportBootArgs(const BootArgs &args);
