// Adler-32 over 64-byte blocks, the SSSE3 loop's sums in 256-bit vectors: vpsadbw adds the
// bytes for a, vpmaddubsw weights them by their distance from the block's end for b (at
// most 255 * (64 + 63), still inside its signed 16-bit pairs), and the a of every earlier
// block reaches b through a running sum shifted by the block size. The last bytes, fewer
// than one block, go to the SSSE3 loop.
#include "decompress/adler32_paths.h"

namespace {

typedef char Vec32x8 __attribute__((vector_size(32)));
typedef short Vec16x16 __attribute__((vector_size(32)));
typedef unsigned int VecU8x32 __attribute__((vector_size(32)));

constexpr UINT32 kBlock = 64;

__attribute__((always_inline, target("avx2"))) inline Vec32x8 Load(const UINT8 *p) {
  Vec32x8 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

__attribute__((target("avx2"))) UINT32 HorizontalSum(VecU8x32 v) {
  return v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
}

}  // namespace

__attribute__((target("avx2"))) UINT32 Adler32Avx2(UINT32 adler, const UINT8 *data, UINT32 length) {
  UINT32 a = adler & 0xFFFF, b = adler >> 16;
  const Vec32x8 weightsHigh = {64, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49,
                               48, 47, 46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33};
  const Vec32x8 weightsLow = {32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
                              16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1};
  const Vec16x16 ones = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  const Vec32x8 zero = {};
  UINT32 blocks = length / kBlock;
  length -= blocks * kBlock;
  while (blocks > 0) {
    const UINT32 run = blocks < kAdler32Run / kBlock ? blocks : kAdler32Run / kBlock;
    blocks -= run;
    VecU8x32 sumA = {a, 0, 0, 0, 0, 0, 0, 0};
    VecU8x32 sumB = {b, 0, 0, 0, 0, 0, 0, 0};
    VecU8x32 earlierA = {};
    for (UINT32 i = 0; i < run; ++i, data += kBlock) {
      const Vec32x8 first = Load(data);
      const Vec32x8 second = Load(data + 32);
      earlierA += sumA;
      sumA += (VecU8x32)__builtin_ia32_psadbw256(first, zero);
      sumA += (VecU8x32)__builtin_ia32_psadbw256(second, zero);
      sumB += (VecU8x32)__builtin_ia32_pmaddwd256(__builtin_ia32_pmaddubsw256(first, weightsHigh), ones);
      sumB += (VecU8x32)__builtin_ia32_pmaddwd256(__builtin_ia32_pmaddubsw256(second, weightsLow), ones);
    }
    sumB += earlierA << 6;
    a = HorizontalSum(sumA) % kAdler32Modulus;
    b = HorizontalSum(sumB) % kAdler32Modulus;
  }
  return Adler32Ssse3((b << 16) | a, data, length);
}
