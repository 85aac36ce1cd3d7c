// QEMU's debug console (isa-debugcon at I/O port 0x402). Bytes written there reach the
// host's debug log directly, so a report survives a console the firmware has broken.
// Shared by the harness's EFI programs only; the loader never writes to this port.
#pragma once
#include "efi/efi_types.h"

constexpr UINT16 kDebugConsolePort = 0x402;

inline void DebugConsoleWrite(const CHAR8 *text) {
  for (; *text; ++text) {
    const UINT8 byte = static_cast<UINT8>(*text);
    __asm__ volatile("outb %0, %1" : : "a"(byte), "Nd"(kDebugConsolePort));
  }
}
