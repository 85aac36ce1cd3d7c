// What the fuzz targets share: the check that stops a run where it failed, and the pool
// count an input must leave as it found it.
#pragma once
#include <cstddef>

#include "firmware/memory.h"
#include "tests/simfw/simfw.h"

// A failed check stops the run at once, so the fuzzer keeps the input and the stack.
inline void FuzzCheck(bool ok) {
  if (!ok) __builtin_trap();
}

// The tracked allocator keeps its first block of records once it exists: take it first, so
// that the live pool count returned here compares only what the code under test takes.
inline size_t FuzzPoolBaseline() {
  PoolFree(PoolAlloc(16));
  return simfw::LivePoolBlocks();
}

// A fresh simulated firmware for one input, and its pool baseline.
inline size_t FuzzFreshFirmware() {
  simfw::Reset();
  return FuzzPoolBaseline();
}
