// QEMU's debug console (isa-debugcon) and exit device (isa-debug-exit), for every program of
// the harness: the shim and the other EFI programs (IA32), the test kernel (x86-64) and the
// restore stub. Bytes on the console reach the host's debug log directly, so a report
// survives a console the firmware has broken. Built-in types only, so that each of those
// toolchains compiles it, and the port numbers as macros for the kernel's 32-bit entry code.
// The loader never writes to these ports.
#pragma once

#define QEMU_DEBUG_CONSOLE_PORT 0x402
#define QEMU_DEBUG_EXIT_PORT 0xF4

#ifndef __ASSEMBLER__
constexpr unsigned short kDebugConsolePort = QEMU_DEBUG_CONSOLE_PORT;
constexpr unsigned short kDebugExitPort = QEMU_DEBUG_EXIT_PORT;

inline void DebugConsolePutByte(unsigned char byte) {
  __asm__ volatile("outb %0, %1" : : "a"(byte), "Nd"(kDebugConsolePort));
}

inline void DebugConsoleWrite(const char *text) {
  for (; *text; ++text) DebugConsolePutByte(static_cast<unsigned char>(*text));
}
#endif
