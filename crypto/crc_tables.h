// Reflected CRC tables for eight bytes at a time: slice[0] is the classic byte table,
// slice[k] advances a byte that lies k positions further from the end.
#pragma once
#include "efi/efi_types.h"

struct CrcSlices {
  UINT32 slice[8][256];
};

constexpr CrcSlices MakeCrcSlices(UINT32 reflectedPolynomial) {
  CrcSlices t = {};
  for (UINT32 n = 0; n < 256; ++n) {
    UINT32 c = n;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? reflectedPolynomial : 0);
    t.slice[0][n] = c;
  }
  for (int k = 1; k < 8; ++k) {
    for (UINT32 n = 0; n < 256; ++n) {
      const UINT32 c = t.slice[k - 1][n];
      t.slice[k][n] = (c >> 8) ^ t.slice[0][c & 0xFF];
    }
  }
  return t;
}

constexpr UINT32 kCrc32Polynomial = 0xEDB88320;
constexpr UINT32 kCrc32cPolynomial = 0x82F63B78;

extern const CrcSlices kCrc32Slices;
extern const CrcSlices kCrc32cSlices;

// Any reflected CRC register through the tables, eight bytes per step.
static inline UINT32 CrcSliced(const CrcSlices &t, UINT32 crc, const UINT8 *p, UINTN length) {
  for (; length >= 8; length -= 8, p += 8) {
    UINT32 one, two;
    __builtin_memcpy(&one, p, 4);
    __builtin_memcpy(&two, p + 4, 4);
    one ^= crc;
    crc = t.slice[7][one & 0xFF] ^ t.slice[6][(one >> 8) & 0xFF] ^ t.slice[5][(one >> 16) & 0xFF] ^
          t.slice[4][one >> 24] ^ t.slice[3][two & 0xFF] ^ t.slice[2][(two >> 8) & 0xFF] ^
          t.slice[1][(two >> 16) & 0xFF] ^ t.slice[0][two >> 24];
  }
  for (; length > 0; --length) crc = (crc >> 8) ^ t.slice[0][(crc ^ *p++) & 0xFF];
  return crc;
}

// The accelerated forms; they take and return the raw register.
UINT32 Crc32cSse42(UINT32 crc, const UINT8 *p, UINTN length);
UINT32 Crc32Clmul(UINT32 crc, const UINT8 *p, UINTN length);
// Folds all but the last length % 16 bytes (nothing under 64 bytes) into *crc and returns
// how many bytes it took; the rest goes through the crc32 instruction or the tables.
UINTN Crc32cClmulFold(UINT32 *crc, const UINT8 *p, UINTN length);
// Both at once, on whole blocks of a few KiB (nothing when shorter): three crc32
// instruction streams and a four-lane fold; returns how many bytes it took into *crc.
UINTN Crc32cInterleaved(UINT32 *crc, const UINT8 *p, UINTN length);
