// Where the kernel runs and what it was linked for: the slide the loader applied must be
// the one the boot-arguments record names, pointers in the data must have moved with it,
// and _IdlePML4 must hold the page table the processor is using.
#pragma once
#include "e2e/testkernel/boot_args.h"

// The running address of _IdlePML4, the symbol the loader hands to its thunk.
uint64_t IdlePml4SymbolAddress();

void ReportImage(const BootArgs &args);
