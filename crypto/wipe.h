// Clears key material in a way the optimiser may not drop as a dead store.
#pragma once
#include "efi/efi_types.h"

static inline void SecureWipe(void *buffer, UINTN length) {
  volatile UINT8 *p = static_cast<volatile UINT8 *>(buffer);
  for (UINTN i = 0; i < length; ++i) p[i] = 0;
}
