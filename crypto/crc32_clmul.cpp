// CRC-32 by carry-less multiplication: four 128-bit lanes are folded forward 64 bytes at a
// time, then into one lane, one 64-bit half, and finally reduced to 32 bits with Barrett's
// method. The constants are x^k mod P for the fold distances, bit-reflected, and
// floor(x^64 / P) with P itself for the reduction.
#include "crypto/crc_tables.h"
#include "crypto/simd.h"

#define CLMUL_TARGET SIMD_TARGET("pclmul,sse2")

namespace {

constexpr UINTN CLMUL_MIN_LENGTH = 64;

CLMUL_TARGET inline Vec2x64 MulLow(Vec2x64 a, Vec2x64 b) { return __builtin_ia32_pclmulqdq128(a, b, 0x00); }
CLMUL_TARGET inline Vec2x64 MulHigh(Vec2x64 a, Vec2x64 b) { return __builtin_ia32_pclmulqdq128(a, b, 0x11); }

// lane * x^(distance) folded onto the data at that distance.
CLMUL_TARGET inline Vec2x64 Fold(Vec2x64 lane, Vec2x64 constants, Vec2x64 data) {
  return MulLow(lane, constants) ^ MulHigh(lane, constants) ^ data;
}

}  // namespace

CLMUL_TARGET UINT32 Crc32Clmul(UINT32 crc, const UINT8 *p, UINTN length) {
  if (length < CLMUL_MIN_LENGTH) return CrcSliced(CRC32_SLICES, crc, p, length);
  const Vec2x64 fold512 = {0x154442bd4LL, 0x1c6e41596LL};
  const Vec2x64 fold128 = {0x1751997d0LL, 0x0ccaa009eLL};
  const Vec2x64 fold64 = {0x163cd6124LL, 0};
  const Vec2x64 barrett = {0x1db710641LL, 0x1f7011641LL};
  const Vec2x64 low32 = {0xFFFFFFFFLL, 0};

  Vec2x64 x0 = VecLoad(p) ^ (Vec2x64){static_cast<long long>(crc), 0};
  Vec2x64 x1 = VecLoad(p + 16), x2 = VecLoad(p + 32), x3 = VecLoad(p + 48);
  p += 64;
  length -= 64;
  for (; length >= 64; length -= 64, p += 64) {
    x0 = Fold(x0, fold512, VecLoad(p));
    x1 = Fold(x1, fold512, VecLoad(p + 16));
    x2 = Fold(x2, fold512, VecLoad(p + 32));
    x3 = Fold(x3, fold512, VecLoad(p + 48));
  }
  x0 = Fold(x0, fold128, x1);
  x0 = Fold(x0, fold128, x2);
  x0 = Fold(x0, fold128, x3);
  for (; length >= 16; length -= 16, p += 16) x0 = Fold(x0, fold128, VecLoad(p));

  // 128 to 64 bits, then 64 to 32 plus the 32 bits Barrett reduction consumes.
  Vec2x64 x = __builtin_ia32_pclmulqdq128(x0, fold128, 0x10) ^ __builtin_shufflevector(x0, (Vec2x64){}, 1, 2);
  x = MulLow((Vec2x64)((Vec4x32)x & (Vec4x32)low32), fold64) ^
      (Vec2x64)__builtin_shufflevector((Vec4x32)x, (Vec4x32){}, 1, 2, 3, 4);
  Vec2x64 t = __builtin_ia32_pclmulqdq128((Vec2x64)((Vec4x32)x & (Vec4x32)low32), barrett, 0x10);
  t = MulLow((Vec2x64)((Vec4x32)t & (Vec4x32)low32), barrett);
  x ^= t;
  const UINT32 folded = static_cast<UINT32>(((Vec4x32)x)[1]);
  return CrcSliced(CRC32_SLICES, folded, p, length);
}
