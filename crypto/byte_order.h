// Big- and little-endian word access for the hash and cipher code.
#pragma once
#include "efi/efi_types.h"

static inline UINT32 LoadBe32(const UINT8 *p) {
  return (static_cast<UINT32>(p[0]) << 24) | (static_cast<UINT32>(p[1]) << 16) | (static_cast<UINT32>(p[2]) << 8) |
         p[3];
}

static inline void StoreBe32(UINT8 *p, UINT32 v) {
  p[0] = static_cast<UINT8>(v >> 24);
  p[1] = static_cast<UINT8>(v >> 16);
  p[2] = static_cast<UINT8>(v >> 8);
  p[3] = static_cast<UINT8>(v);
}

static inline UINT32 LoadLe32(const UINT8 *p) {
  UINT32 v;
  // Copying bytes allows an unaligned p; the value is little-endian because x86 keeps words in
  // that order.
  __builtin_memcpy(&v, p, 4);
  return v;
}

static inline void StoreLe32(UINT8 *p, UINT32 v) { __builtin_memcpy(p, &v, 4); }

// n must be below 32. The mask matters at n = 0: the left shift becomes 0 rather than an undefined
// 32, and v returns unchanged.
static inline UINT32 RotateRight32(UINT32 v, UINT32 n) { return (v >> n) | (v << ((32 - n) & 31)); }
static inline UINT32 RotateLeft32(UINT32 v, UINT32 n) { return (v << n) | (v >> ((32 - n) & 31)); }
