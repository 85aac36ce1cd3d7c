// CRC-32 and CRC-32C with the processor's instructions. Carry-less multiplication folds four
// 128-bit lanes forward 64 bytes at a time, then into one lane, one 64-bit half, and finally
// reduces to 32 bits with Barrett's method. The constants are x^k mod P for the fold
// distances, bit-reflected, and floor(x^64 / P) with P itself for the reduction. Only the
// constants differ between the two polynomials. The crc32 instruction (CRC-32C only) takes
// four bytes at a time, the widest form in 32-bit mode; with both, CRC-32C runs the two side
// by side on blocks of a few KiB and joins the parts by carry-less multiplication.
#include "crypto/crc_tables.h"
#include "arch/simd.h"

#define CLMUL_TARGET SIMD_TARGET("pclmul,sse2")

namespace {

constexpr UINTN kClmulMinLength = 64;

CLMUL_TARGET inline Vec2x64 MulLow(Vec2x64 a, Vec2x64 b) { return __builtin_ia32_pclmulqdq128(a, b, 0x00); }
CLMUL_TARGET inline Vec2x64 MulHigh(Vec2x64 a, Vec2x64 b) { return __builtin_ia32_pclmulqdq128(a, b, 0x11); }

// lane * x^(distance) folded onto the data at that distance.
CLMUL_TARGET inline Vec2x64 Fold(Vec2x64 lane, Vec2x64 constants, Vec2x64 data) {
  return MulLow(lane, constants) ^ MulHigh(lane, constants) ^ data;
}

// x^k mod P for the fold distances k, reflected; floor(x^64 / P) and P, reflected.
struct FoldConstants {
  long long x544, x480, x160, x96, x64, polynomial, mu;
};

constexpr FoldConstants kCrc32Fold = {0x154442bd4LL, 0x1c6e41596LL, 0x1751997d0LL, 0x0ccaa009eLL,
                                      0x163cd6124LL, 0x1db710641LL, 0x1f7011641LL};
constexpr FoldConstants kCrc32cFold = {0x0740eef02LL, 0x09e4addf8LL, 0x0f20c0dfeLL, 0x14cd00bd6LL,
                                       0x0dd45aab8LL, 0x105ec76f1LL, 0x0dea713f1LL};

// Folds whole 16-byte pieces of at least 64 bytes into the register; p and length are left
// at the rest (under 16 bytes) for the tables.
CLMUL_TARGET inline UINT32 FoldPieces(const FoldConstants &k, UINT32 crc, const UINT8 *&p, UINTN &length) {
  const Vec2x64 fold512 = {k.x544, k.x480};
  const Vec2x64 fold128 = {k.x160, k.x96};
  const Vec2x64 fold64 = {k.x64, 0};
  const Vec2x64 barrett = {k.polynomial, k.mu};
  const Vec2x64 low32 = {0xFFFFFFFFLL, 0};

  Vec2x64 x0 = VecLoad(p) ^ (Vec2x64) { static_cast<long long>(crc), 0 };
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
  return static_cast<UINT32>(((Vec4x32)x)[1]);
}

}  // namespace

CLMUL_TARGET UINT32 Crc32Clmul(UINT32 crc, const UINT8 *p, UINTN length) {
  if (length < kClmulMinLength) return CrcSliced(kCrc32Slices, crc, p, length);
  crc = FoldPieces(kCrc32Fold, crc, p, length);
  return CrcSliced(kCrc32Slices, crc, p, length);
}

CLMUL_TARGET UINTN Crc32cClmulFold(UINT32 *crc, const UINT8 *p, UINTN length) {
  if (length < kClmulMinLength) return 0;
  const UINTN whole = length;
  *crc = FoldPieces(kCrc32cFold, *crc, p, length);
  return whole - length;
}

#define CRC32_TARGET SIMD_TARGET("sse4.2")
#define BOTH_TARGET SIMD_TARGET("pclmul,sse4.2")

CRC32_TARGET UINT32 Crc32cSse42(UINT32 crc, const UINT8 *p, UINTN length) {
  for (; length > 0 && (reinterpret_cast<UINTN>(p) & 3) != 0; --length) crc = __builtin_ia32_crc32qi(crc, *p++);
  for (; length >= 16; length -= 16, p += 16) {
    UINT32 w[4];
    __builtin_memcpy(w, p, 16);
    crc = __builtin_ia32_crc32si(crc, w[0]);
    crc = __builtin_ia32_crc32si(crc, w[1]);
    crc = __builtin_ia32_crc32si(crc, w[2]);
    crc = __builtin_ia32_crc32si(crc, w[3]);
  }
  for (; length >= 4; length -= 4, p += 4) {
    UINT32 w;
    __builtin_memcpy(&w, p, 4);
    crc = __builtin_ia32_crc32si(crc, w);
  }
  for (; length > 0; --length) crc = __builtin_ia32_crc32qi(crc, *p++);
  return crc;
}

namespace {

// One block of the combined path: three crc32 instruction streams over kStreamBytes each,
// then kFoldBytes folded in four lanes, the two kinds running side by side (the instruction
// on the integer units, carry-less multiplication on the vector units). The crc32
// instruction takes three cycles but issues every cycle, so three chains keep it busy; the
// ratio of words to folds per step keeps both units about equally loaded.
constexpr UINTN kStreamWordsPerStep = 5;
constexpr UINTN kSteps = 32;
constexpr UINTN kStreamBytes = 4 * kStreamWordsPerStep * kSteps;
constexpr UINTN kFoldBytes = 64 * kSteps;
constexpr UINTN kBlockBytes = 3 * kStreamBytes + kFoldBytes;
static_assert(128 * (kSteps - 1) >= kBlockBytes, "the prefetches cover the next block");

// x^e mod P, reflected (bit 31 is x^0).
constexpr UINT32 XPowerMod(UINT32 e) {
  UINT32 v = 0x80000000u;
  for (; e > 0; --e) v = (v >> 1) ^ ((v & 1) ? kCrc32cPolynomial : 0);
  return v;
}

// A register c moved past n zero bytes is c * x^(8n) mod P. Carry-less multiplication of
// two reflected 32-bit values gives their product times x; the two crc32 instructions that
// reduce it multiply by x^32 more. Each stream is moved past what follows it in the block,
// less the 16 bytes of the last fold lane, which the instruction consumes last.
constexpr UINT32 ShiftConstant(UINTN bytes) { return XPowerMod(static_cast<UINT32>(8 * (bytes - 16) - 33)); }
constexpr UINT32 kShiftA = ShiftConstant(2 * kStreamBytes + kFoldBytes);
constexpr UINT32 kShiftB = ShiftConstant(kStreamBytes + kFoldBytes);
constexpr UINT32 kShiftC = ShiftConstant(kFoldBytes);

BOTH_TARGET inline UINT32 LoadWord(const UINT8 *p) {
  UINT32 w;
  __builtin_memcpy(&w, p, 4);
  return w;
}

BOTH_TARGET inline UINT32 Crc32cBlock(UINT32 crc, const UINT8 *block) {
  const Vec2x64 fold512 = {kCrc32cFold.x544, kCrc32cFold.x480};
  const Vec2x64 fold128 = {kCrc32cFold.x160, kCrc32cFold.x96};
  const UINT8 *s = block;
  const UINT8 *f = block + 3 * kStreamBytes;
  UINT32 a = crc, b = 0, c = 0;
  Vec2x64 x0 = VecLoad(f), x1 = VecLoad(f + 16), x2 = VecLoad(f + 32), x3 = VecLoad(f + 48);
  for (UINTN step = 1; step < kSteps; ++step) {
    f += 64;
    // Four places a block apart defeat the hardware's stream prefetcher: ask for the next
    // block, two lines a step. A prefetch is a hint that never faults, past the end too.
    __builtin_prefetch(block + kBlockBytes + 128 * (step - 1));
    __builtin_prefetch(block + kBlockBytes + 128 * (step - 1) + 64);
    x0 = Fold(x0, fold512, VecLoad(f));
    x1 = Fold(x1, fold512, VecLoad(f + 16));
    x2 = Fold(x2, fold512, VecLoad(f + 32));
    x3 = Fold(x3, fold512, VecLoad(f + 48));
#pragma clang loop unroll(full)
    for (UINTN w = 0; w < kStreamWordsPerStep; ++w, s += 4) {
      a = __builtin_ia32_crc32si(a, LoadWord(s));
      b = __builtin_ia32_crc32si(b, LoadWord(s + kStreamBytes));
      c = __builtin_ia32_crc32si(c, LoadWord(s + 2 * kStreamBytes));
    }
  }
#pragma clang loop unroll(full)
  for (UINTN w = 0; w < kStreamWordsPerStep; ++w, s += 4) {
    a = __builtin_ia32_crc32si(a, LoadWord(s));
    b = __builtin_ia32_crc32si(b, LoadWord(s + kStreamBytes));
    c = __builtin_ia32_crc32si(c, LoadWord(s + 2 * kStreamBytes));
  }
  x0 = Fold(x0, fold128, x1);
  x0 = Fold(x0, fold128, x2);
  x0 = Fold(x0, fold128, x3);

  const Vec2x64 moved = MulLow((Vec2x64){a, 0}, (Vec2x64){kShiftA, 0}) ^
                        MulLow((Vec2x64){b, 0}, (Vec2x64){kShiftB, 0}) ^ MulLow((Vec2x64){c, 0}, (Vec2x64){kShiftC, 0});
  const Vec4x32 m = (Vec4x32)moved;
  UINT32 r = __builtin_ia32_crc32si(__builtin_ia32_crc32si(0, m[0]), m[1]);
  const Vec4x32 lane = (Vec4x32)x0;
  r = __builtin_ia32_crc32si(r, lane[0]);
  r = __builtin_ia32_crc32si(r, lane[1]);
  r = __builtin_ia32_crc32si(r, lane[2]);
  return __builtin_ia32_crc32si(r, lane[3]);
}

}  // namespace

BOTH_TARGET UINTN Crc32cInterleaved(UINT32 *crc, const UINT8 *p, UINTN length) {
  UINTN done = 0;
  UINT32 r = *crc;
  for (; length - done >= kBlockBytes; done += kBlockBytes) r = Crc32cBlock(r, p + done);
  *crc = r;
  return done;
}
