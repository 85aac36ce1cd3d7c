/*
 * Reads and loads the processor's control, debug, descriptor-table and selector registers, with
 * one privileged or system instruction for each access. The functions hold no state and check no
 * values, so a caller that loads several registers chooses the order itself.
 */
#include "debugger/x86/processor_registers.h"

UINT32 ArchReadCr0() {
  UINT32 value;
  __asm__ volatile("movl %%cr0, %0" : "=r"(value));
  return value;
}

UINT32 ArchReadCr2() {
  UINT32 value;
  __asm__ volatile("movl %%cr2, %0" : "=r"(value));
  return value;
}

UINT32 ArchReadCr3() {
  UINT32 value;
  __asm__ volatile("movl %%cr3, %0" : "=r"(value));
  return value;
}

// The memory clobber stops the compiler from moving memory accesses across the load, which matters
// because CR0 and CR3 control how addresses are translated.
void ArchWriteCr0(UINT32 value) { __asm__ volatile("movl %0, %%cr0" : : "r"(value) : "memory"); }
void ArchWriteCr2(UINT32 value) { __asm__ volatile("movl %0, %%cr2" : : "r"(value) : "memory"); }
void ArchWriteCr3(UINT32 value) { __asm__ volatile("movl %0, %%cr3" : : "r"(value) : "memory"); }

// The register number is part of the instruction encoding, so each index needs its own case. DR4
// and DR5 are only aliases of DR6 and DR7 or fault, and they fall to the default.
UINT32 ArchReadDebugRegister(UINT32 index) {
  UINT32 value = 0;
  switch (index) {
    case 0:
      __asm__ volatile("movl %%dr0, %0" : "=r"(value));
      break;
    case 1:
      __asm__ volatile("movl %%dr1, %0" : "=r"(value));
      break;
    case 2:
      __asm__ volatile("movl %%dr2, %0" : "=r"(value));
      break;
    case 3:
      __asm__ volatile("movl %%dr3, %0" : "=r"(value));
      break;
    case 6:
      __asm__ volatile("movl %%dr6, %0" : "=r"(value));
      break;
    case 7:
      __asm__ volatile("movl %%dr7, %0" : "=r"(value));
      break;
    default:
      break;
  }
  return value;
}

void ArchWriteDebugRegister(UINT32 index, UINT32 value) {
  switch (index) {
    case 0:
      __asm__ volatile("movl %0, %%dr0" : : "r"(value));
      break;
    case 1:
      __asm__ volatile("movl %0, %%dr1" : : "r"(value));
      break;
    case 2:
      __asm__ volatile("movl %0, %%dr2" : : "r"(value));
      break;
    case 3:
      __asm__ volatile("movl %0, %%dr3" : : "r"(value));
      break;
    case 6:
      __asm__ volatile("movl %0, %%dr6" : : "r"(value));
      break;
    case 7:
      __asm__ volatile("movl %0, %%dr7" : : "r"(value));
      break;
    default:
      break;
  }
}

// SGDT and SIDT store the 2-byte limit and the 4-byte base from the limit field on.
void ArchReadGdtr(DescriptorTableRegister *value) {
  // The operand starts at the limit field, 2 bytes into the structure, and its 6-byte array type
  // tells the compiler exactly which bytes are written.
  __asm__ volatile("sgdt %0" : "=m"(*reinterpret_cast<UINT8(*)[6]>(&value->limit)));
}
// Segment registers keep their cached descriptors after LGDT; a new table takes effect for a
// selector only when that selector is loaded again.
void ArchLoadGdtr(const DescriptorTableRegister *value) {
  __asm__ volatile("lgdt %0" : : "m"(*reinterpret_cast<const UINT8(*)[6]>(&value->limit)) : "memory");
}
void ArchReadIdtr(DescriptorTableRegister *value) {
  __asm__ volatile("sidt %0" : "=m"(*reinterpret_cast<UINT8(*)[6]>(&value->limit)));
}
void ArchLoadIdtr(const DescriptorTableRegister *value) {
  __asm__ volatile("lidt %0" : : "m"(*reinterpret_cast<const UINT8(*)[6]>(&value->limit)) : "memory");
}

UINT16 ArchReadTr() {
  UINT16 value;
  __asm__ volatile("str %0" : "=r"(value));
  return value;
}

UINT16 ArchReadLdtr() {
  UINT16 value;
  __asm__ volatile("sldt %0" : "=r"(value));
  return value;
}

// The selector is looked up in the current GDT, so the GDTR must be loaded first. A null selector
// is allowed and leaves no usable LDT.
void ArchLoadLdtr(UINT16 selector) { __asm__ volatile("lldt %0" : : "r"(selector) : "memory"); }

UINT16 ArchReadCodeSelector() {
  UINT16 value;
  __asm__ volatile("movw %%cs, %0" : "=r"(value));
  return value;
}

UINT16 ArchReadStackSelector() {
  UINT16 value;
  __asm__ volatile("movw %%ss, %0" : "=r"(value));
  return value;
}
