/*
 * Prints where the kernel runs, then checks that against its link address, the boot-arguments
 * record and the active page table. Addresses taken relative to the instruction pointer are right
 * whatever the slide, whereas gStartPointer holds an absolute address that is right only if it was
 * adjusted for the slide. Comparing the two shows whether that was done. The checks come after
 * LineEnd, because a failure printed earlier would split the report line.
 */
#include "e2e/testkernel/reports.h"

#include "e2e/testkernel/checks.h"
#include "e2e/testkernel/debug_console.h"

#ifndef TESTKERNEL_TEXT_ADDRESS
#error "the build gives the link address of _start as TESTKERNEL_TEXT_ADDRESS"
#endif
#ifndef TESTKERNEL_PIE
#error "the build says whether the kernel is position-independent (TESTKERNEL_PIE)"
#endif

extern "C" char _start[];
extern "C" uint64_t _IdlePML4;

namespace {

// A pointer in __DATA: in the position-independent kernel the loader must add the slide.
char *gStartPointer = _start;

uint64_t RunningStart() {
  uint64_t address = 0;
  __asm__("lea _start(%%rip), %0" : "=r"(address));
  return address;
}

uint64_t ReadCr3() {
  uint64_t value = 0;
  __asm__ volatile("mov %%cr3, %0" : "=r"(value));
  return value;
}

}  // namespace

uint64_t IdlePml4SymbolAddress() {
  uint64_t address = 0;
  __asm__("lea _IdlePML4(%%rip), %0" : "=r"(address));
  return address;
}

void ReportImage(const BootArgs &args) {
  const uint64_t running = RunningStart();
  const uint64_t slide = running - TESTKERNEL_TEXT_ADDRESS;
  // The volatile read makes the compiler load the pointer from memory; it could otherwise put in
  // the initial value _start, and the check would prove nothing.
  const uint64_t moved = reinterpret_cast<uint64_t>(*static_cast<char *volatile *>(&gStartPointer));
  const uint64_t pml4 = *static_cast<volatile uint64_t *>(&_IdlePML4);
  const uint64_t cr3 = ReadCr3();
  LineBegin("image");
  PutField("start");
  PutHex0x(running);
  PutField("linked");
  PutHex0x(TESTKERNEL_TEXT_ADDRESS);
  PutField("slide");
  PutText("0x");
  PutHex(slide, 1);
  PutField("pie");
  PutText(TESTKERNEL_PIE ? "yes" : "no");
  PutField("pointer");
  PutHex0x(moved);
  PutField("IdlePML4");
  PutHex0x(IdlePml4SymbolAddress());
  PutField("pml4");
  PutText("0x");
  PutHex(pml4, 1);
  LineEnd();

  Check(slide % 0x200000 == 0, "image: the slide is not a multiple of 2 MiB");
  Check(TESTKERNEL_PIE || slide == 0, "image: a kernel that is not position-independent was moved");
  // Only the low 32 bits of the slide take part in this comparison.
  Check(static_cast<uint32_t>(slide) == args.kernelSlide, "image: the slide differs from the record's kernelSlide");
  Check(moved == running, "image: a pointer in the data did not move with the slide");
  // The low 12 bits of CR3 are not part of the table's address: 0x5018 is compared as 0x5000.
  Check(pml4 != 0 && (cr3 & ~0xFFFULL) == pml4, "image: _IdlePML4 does not hold the page table in use");
}
