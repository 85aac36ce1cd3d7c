#include "arch/x86/physical_read.h"

void ArchReadPhysical(UINT64 address, void *buffer, UINTN length) {
  // Volatile, so the compiler neither turns the loop into a library call nor reasons about the address.
  const volatile UINT8 *source = reinterpret_cast<const volatile UINT8 *>(static_cast<UINTN>(address));
  auto *out = static_cast<UINT8 *>(buffer);
  for (UINTN i = 0; i < length; ++i) out[i] = source[i];
}
