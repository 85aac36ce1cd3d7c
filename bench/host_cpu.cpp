// The bench runs the loader's code on the real processor rather than the simulated one:
// CPUID is the instruction itself, and Linux keeps SSE state enabled (CR4.OSFXSR) for
// every process, which user code cannot read, so that bit is reported set.
#include <cpuid.h>

#include "arch/x86/cpu.h"

CpuidResult ArchCpuid(UINT32 leaf, UINT32 subleaf) {
  CpuidResult r = {};
  __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
  return r;
}

UINT32 ArchReadCr4() { return 1u << 9; }

// User code may run XGETBV wherever CPUID reports OSXSAVE, which is the only case in which
// the loader asks.
UINT64 ArchReadXcr0() {
  UINT32 lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<UINT64>(hi) << 32) | lo;
}
