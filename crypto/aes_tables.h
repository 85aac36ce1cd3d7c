// The AES S-box, its inverse and the round tables, built at compile time from the field
// arithmetic of FIPS 197. Words hold a column's bytes with row 0 in the low byte, so that a
// column is a little-endian load of the state; each Table[k] is Table[0] rotated by 8k bits.
#pragma once
#include "efi/efi_types.h"

struct AesTables {
  UINT8 sbox[256];
  UINT8 inverseSbox[256];
  UINT32 encrypt[4][256];  // S-box then MixColumns
  UINT32 decrypt[4][256];  // inverse S-box then InvMixColumns
};

namespace aes_detail {

constexpr UINT8 Times(UINT8 a, UINT8 b) {
  UINT8 product = 0;
  for (int i = 0; i < 8; ++i) {
    if (b & 1) product ^= a;
    const bool carry = a & 0x80;
    a = static_cast<UINT8>(a << 1);
    if (carry) a ^= 0x1B;
    b >>= 1;
  }
  return product;
}

constexpr UINT32 Column(UINT8 r0, UINT8 r1, UINT8 r2, UINT8 r3) {
  return r0 | (static_cast<UINT32>(r1) << 8) | (static_cast<UINT32>(r2) << 16) | (static_cast<UINT32>(r3) << 24);
}

constexpr UINT32 Rotate8(UINT32 v) { return (v << 8) | (v >> 24); }

constexpr AesTables MakeTables() {
  AesTables t = {};
  // Powers of the generator 3 give every inverse through logarithms.
  UINT8 power[256] = {}, logarithm[256] = {};
  UINT8 x = 1;
  for (int i = 0; i < 255; ++i) {
    power[i] = x;
    logarithm[x] = static_cast<UINT8>(i);
    x = Times(x, 3);
  }
  for (int v = 0; v < 256; ++v) {
    const UINT8 inverse = v == 0 ? 0 : power[(255 - logarithm[v]) % 255];
    UINT8 s = inverse;
    for (int shift = 1; shift <= 4; ++shift) {
      s ^= static_cast<UINT8>((inverse << shift) | (inverse >> (8 - shift)));
    }
    s ^= 0x63;
    t.sbox[v] = s;
    t.inverseSbox[s] = static_cast<UINT8>(v);
  }
  for (int v = 0; v < 256; ++v) {
    const UINT8 s = t.sbox[v], i = t.inverseSbox[v];
    t.encrypt[0][v] = Column(Times(s, 2), s, s, Times(s, 3));
    t.decrypt[0][v] = Column(Times(i, 14), Times(i, 9), Times(i, 13), Times(i, 11));
    for (int k = 1; k < 4; ++k) {
      t.encrypt[k][v] = Rotate8(t.encrypt[k - 1][v]);
      t.decrypt[k][v] = Rotate8(t.decrypt[k - 1][v]);
    }
  }
  return t;
}

}  // namespace aes_detail

extern const AesTables kAesTables;
