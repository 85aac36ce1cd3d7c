// Adler-32 over 32-byte blocks: psadbw adds the bytes for a, pmaddubsw weights them by
// their distance from the block's end for b, and the a of every earlier block reaches b
// through a running sum shifted by the block size.
#include "arch/simd.h"
#include "decompress/adler32_paths.h"

namespace {

constexpr UINT32 kBlock = 32;

SIMD_TARGET("ssse3") UINT32 HorizontalSum(VecU4x32 v) { return v[0] + v[1] + v[2] + v[3]; }

}  // namespace

SIMD_TARGET("ssse3") UINT32 Adler32Ssse3(UINT32 adler, const UINT8 *data, UINT32 length) {
  UINT32 a = adler & 0xFFFF, b = adler >> 16;
  const Vec16x8 weightsHigh = {32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17};
  const Vec16x8 weightsLow = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  const Vec8x16 ones = {1, 1, 1, 1, 1, 1, 1, 1};
  const Vec16x8 zero = {};
  UINT32 blocks = length / kBlock;
  length -= blocks * kBlock;
  while (blocks > 0) {
    const UINT32 run = blocks < kAdler32Run / kBlock ? blocks : kAdler32Run / kBlock;
    blocks -= run;
    VecU4x32 sumA = {a, 0, 0, 0};
    VecU4x32 sumB = {b, 0, 0, 0};
    VecU4x32 earlierA = {};
    for (UINT32 i = 0; i < run; ++i, data += kBlock) {
      const Vec16x8 first = (Vec16x8)VecLoad(data);
      const Vec16x8 second = (Vec16x8)VecLoad(data + 16);
      earlierA += sumA;
      sumA += (VecU4x32)__builtin_ia32_psadbw128(first, zero);
      sumA += (VecU4x32)__builtin_ia32_psadbw128(second, zero);
      sumB += (VecU4x32)__builtin_ia32_pmaddwd128(__builtin_ia32_pmaddubsw128(first, weightsHigh), ones);
      sumB += (VecU4x32)__builtin_ia32_pmaddwd128(__builtin_ia32_pmaddubsw128(second, weightsLow), ones);
    }
    sumB += earlierA << 5;
    a = HorizontalSum(sumA) % kAdler32Modulus;
    b = HorizontalSum(sumB) % kAdler32Modulus;
  }
  return Adler32Scalar((b << 16) | a, data, length);
}
