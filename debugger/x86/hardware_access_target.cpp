/*
 * Gives the debugger port and register access through single x86 instructions and volatile
 * accesses, plus a delay and an address-range limit. Register writes go through OrderStores before
 * they return, so a device sees them before any later access. Nothing here keeps state or reports
 * failure.
 */
#include "debugger/x86/hardware_access.h"

UINT8 PortRead8(UINT16 port) {
  UINT8 value;
  __asm__ volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

UINT16 PortRead16(UINT16 port) {
  UINT16 value;
  __asm__ volatile("inw %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

UINT32 PortRead32(UINT16 port) {
  UINT32 value;
  __asm__ volatile("inl %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

void PortWrite8(UINT16 port, UINT8 value) { __asm__ volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
void PortWrite16(UINT16 port, UINT16 value) { __asm__ volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }
void PortWrite32(UINT16 port, UINT32 value) { __asm__ volatile("outl %0, %1" : : "a"(value), "Nd"(port)); }

// The volatile access makes the compiler perform each read, even when the same address was read
// just before.
UINT8 RegisterRead8(UINTN address) { return *reinterpret_cast<volatile UINT8 *>(address); }
UINT16 RegisterRead16(UINTN address) { return *reinterpret_cast<volatile UINT16 *>(address); }
UINT32 RegisterRead32(UINTN address) { return *reinterpret_cast<volatile UINT32 *>(address); }

namespace {

// A locked read-modify-write of a stack slot orders the store before later accesses.
inline void OrderStores() { __asm__ volatile("lock orl $0, (%%esp)" : : : "memory", "cc"); }

}  // namespace

void RegisterWrite8(UINTN address, UINT8 value) {
  *reinterpret_cast<volatile UINT8 *>(address) = value;
  OrderStores();
}

void RegisterWrite16(UINTN address, UINT16 value) {
  *reinterpret_cast<volatile UINT16 *>(address) = value;
  OrderStores();
}

void RegisterWrite32(UINTN address, UINT32 value) {
  *reinterpret_cast<volatile UINT32 *>(address) = value;
  OrderStores();
}

UINT32 DebugAccessibleLength(UINT32 address, UINT32 length, bool) {
  // Needs 64 bits, since address 0 leaves 0x100000000 bytes. Address 0xFFFFFFF0 with length 0x20
  // gives 0x10. Reads and writes get the same limit.
  const UINT64 toEnd = 0x100000000ULL - address;
  return length < toEnd ? length : static_cast<UINT32>(toEnd);
}

void DeviceDelay(UINT32 units) {
  constexpr UINT32 kIterationsPerUnit = 99999;
  // The empty assembly statement keeps the compiler from removing the loop.
  for (UINT32 unit = 0; unit < units; ++unit)
    for (UINT32 i = 0; i < kIterationsPerUnit; ++i) __asm__ volatile("" : : : "memory");
}
