// Unaligned little-endian loads and stores for the decoders' block copies.
#pragma once
#include "efi/efi_types.h"

static inline UINT64 LoadLe64(const UINT8 *p) {
  UINT64 v;
  __builtin_memcpy(&v, p, 8);
  return v;
}

static inline void StoreLe64(UINT8 *p, UINT64 v) { __builtin_memcpy(p, &v, 8); }

// Copies count bytes in 8-byte blocks: writes up to 7 bytes past count. With from below
// to by at least 8, every block reads only bytes that are already final.
static inline void CopyBlocks8(UINT8 *to, const UINT8 *from, UINT32 count) {
  for (UINT32 i = 0; i < count; i += 8) StoreLe64(to + i, LoadLe64(from + i));
}
