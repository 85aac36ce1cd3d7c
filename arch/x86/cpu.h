// The few processor primitives the loader uses. The firmware image implements them with
// the real instructions (arch/x86/cpu_ia32.cpp); the host build gets them from the simulated
// firmware, which models a processor the tests can configure.
#pragma once
#include "efi/efi_types.h"

struct CpuidResult {
  UINT32 eax, ebx, ecx, edx;
};

CpuidResult ArchCpuid(UINT32 leaf, UINT32 subleaf);
UINT64 ArchReadTsc();
UINT32 ArchReadCr4();
// XCR0 through XGETBV: only valid once CPUID leaf 1 reports OSXSAVE, else it faults.
UINT64 ArchReadXcr0();
// Interrupts off, then a call of entry in 32-bit protected mode with EAX = argument.
[[noreturn]] void ArchEnterKernel(UINT32 entryPhysical, UINT32 eaxArgument);
// Interrupts off and the processor stopped for good.
[[noreturn]] void ArchHalt();

// One RDRAND attempt: true when the processor delivered a value (carry set).
bool ArchRdrand32(UINT32 *value);
// The time-stamp counter read between two load fences, so earlier loads cannot drift past it.
UINT64 ArchReadTscFenced();
void ArchPause();

// A processor I/O port read; simfw's port model answers on the host.
UINT16 ArchReadPort16(UINT16 port);
// Reads of physical memory outside what the firmware hands out, such as the top of the
// firmware flash; simfw's flash model answers on the host.
void ArchReadPhysical(UINT64 address, void *buffer, UINTN length);
