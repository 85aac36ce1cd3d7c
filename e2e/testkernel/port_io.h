// I/O port access (the exit device, PCI configuration) and the processor's halt.
#pragma once
#include "e2e/testkernel/kernel_types.h"

// The "Nd" constraint lets the compiler encode a constant port up to 255 in the instruction and
// puts other ports in dx.
inline void PortWrite8(uint16_t port, uint8_t value) { __asm__ volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
inline void PortWrite32(uint16_t port, uint32_t value) { __asm__ volatile("outl %0, %1" : : "a"(value), "Nd"(port)); }

[[noreturn]] inline void HaltForever() {
  // Interrupts are masked before the halt; the loop halts again if a non-maskable interrupt wakes
  // the processor.
  for (;;) __asm__ volatile("cli; hlt");
}

inline uint8_t PortRead8(uint16_t port) {
  uint8_t value;
  __asm__ volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}
inline uint32_t PortRead32(uint16_t port) {
  uint32_t value;
  __asm__ volatile("inl %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}
