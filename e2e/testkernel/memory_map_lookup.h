// Questions about the memory map the record names, for the checks of what lies in it.
#pragma once
#include "e2e/testkernel/boot_args.h"

// True when every byte of [start, start + length) lies in descriptors of the given type
// (one or several that adjoin); false also when the map itself cannot be read.
bool MemoryMapCovers(const BootArgs &args, uint64_t start, uint64_t length, uint32_t type);
