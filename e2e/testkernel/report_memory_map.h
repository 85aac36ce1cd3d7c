// The memory map: one line per descriptor, then whether it is sorted by physical start
// without overlaps and whether every runtime region lies in the runtime area at the
// kernel virtual address the loader assigned.
#pragma once
#include "e2e/testkernel/boot_args.h"

void ReportMemoryMap(const BootArgs &args);
