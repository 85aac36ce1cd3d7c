/*
 * Reads one 16-bit value from an I/O port with inw.
 */
#include "arch/x86/port_io.h"

UINT16 ArchReadPort16(UINT16 port) {
  UINT16 value;
  __asm__ volatile("inw %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}
