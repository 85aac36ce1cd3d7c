// The flattened device tree: its bytes as a hex block ("dt") for the harness to dump,
// and a walk of its structure, which must use up exactly the length the record gives and
// carry the command line again as /chosen "boot-args".
#pragma once
#include "e2e/testkernel/boot_args.h"

void ReportDeviceTree(const BootArgs &args);
