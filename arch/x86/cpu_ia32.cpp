/*
 * Each function wraps a short instruction sequence in inline assembly, apart from a byte loop that
 * copies physical memory. None keeps state between calls, and reading CR4, cli and hlt need ring
 * 0, where UEFI firmware runs its images.
 */
#include "arch/x86/cpu.h"

CpuidResult ArchCpuid(UINT32 leaf, UINT32 subleaf) {
  CpuidResult r;
  __asm__ volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
  return r;
}

UINT64 ArchReadTsc() {
  UINT32 lo, hi;
  __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
  // Widened before the shift, because shifting a 32-bit value by 32 is undefined; hi = 2 and lo =
  // 5 give 0x200000005.
  return (static_cast<UINT64>(hi) << 32) | lo;
}

UINT32 ArchReadCr4() {
  UINT32 value;
  __asm__ volatile("movl %%cr4, %0" : "=r"(value));
  return value;
}

UINT64 ArchReadXcr0() {
  UINT32 lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<UINT64>(hi) << 32) | lo;
}

void ArchEnterKernel(UINT32 entryPhysical, UINT32 eaxArgument) {
  __asm__ volatile("cli\n\tcall *%1" : : "a"(eaxArgument), "r"(entryPhysical) : "memory");
  // Nothing follows the call, so the entry point must not return.
  __builtin_unreachable();
}

void ArchHalt() {
  // An NMI can wake hlt even with interrupts masked, so the loop halts again.
  for (;;) __asm__ volatile("cli\n\thlt" : : : "memory");
}

bool ArchRdrand32(UINT32 *value) {
  UINT8 ok;
  // setc comes directly after rdrand, before anything else can change the carry flag.
  __asm__ volatile("rdrand %0\n\tsetc %1" : "=r"(*value), "=qm"(ok) : : "cc");
  return ok != 0;
}

UINT64 ArchReadTscFenced() {
  UINT32 lo, hi;
  __asm__ volatile("lfence\n\trdtsc\n\tlfence" : "=a"(lo), "=d"(hi) : : "memory");
  return (static_cast<UINT64>(hi) << 32) | lo;
}

void ArchPause() { __asm__ volatile("pause"); }

UINT16 ArchReadPort16(UINT16 port) {
  UINT16 value;
  __asm__ volatile("inw %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

void ArchReadPhysical(UINT64 address, void *buffer, UINTN length) {
  // Volatile, so the compiler neither turns the loop into a library call nor reasons about the address.
  const volatile UINT8 *source = reinterpret_cast<const volatile UINT8 *>(static_cast<UINTN>(address));
  auto *out = static_cast<UINT8 *>(buffer);
  for (UINTN i = 0; i < length; ++i) out[i] = source[i];
}
