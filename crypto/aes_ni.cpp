// AES with the AES instructions. The schedule layout is the table code's, which is the
// instructions' byte order already. CBC and XTS decryption keep seven independent blocks
// in flight so that the rounds' latency overlaps: in 32-bit mode there are eight vector
// registers, seven blocks and the round key; XTS keeps its tweaks on the stack. The rounds
// are unrolled for each key length, and the blocks left after the last group of seven go
// through the same lanes, the unused ones idle, rather than one after another.
#include "crypto/aes_ni.h"
#include "arch/simd.h"

#define AES_TARGET SIMD_TARGET("aes,sse2")

namespace {

constexpr UINTN kLanes = 7;

AES_TARGET inline Vec2x64 RoundKey(const AesKeySchedule *schedule, UINT32 round) {
  return VecLoad(schedule->roundKeys + 4 * round);
}

AES_TARGET inline Vec2x64 EncryptOne(const AesKeySchedule *schedule, Vec2x64 b) {
  b ^= RoundKey(schedule, 0);
  for (UINT32 r = 1; r < schedule->rounds; ++r) b = __builtin_ia32_aesenc128(b, RoundKey(schedule, r));
  return __builtin_ia32_aesenclast128(b, RoundKey(schedule, schedule->rounds));
}

AES_TARGET inline Vec2x64 DecryptOne(const AesKeySchedule *schedule, Vec2x64 b) {
  b ^= RoundKey(schedule, 0);
  for (UINT32 r = 1; r < schedule->rounds; ++r) b = __builtin_ia32_aesdec128(b, RoundKey(schedule, r));
  return __builtin_ia32_aesdeclast128(b, RoundKey(schedule, schedule->rounds));
}

// One instruction over all lanes, written out: left to itself the compiler orders the
// rounds block after block and spills, which serialises their latency.
#define AES_LANES_ASM(op)                                                                                      \
  asm(op " %7, %0\n\t" op " %7, %1\n\t" op " %7, %2\n\t" op " %7, %3\n\t" op " %7, %4\n\t" op " %7, %5\n\t" op \
         " %7, %6"                                                                                             \
      : "+x"(b[0]), "+x"(b[1]), "+x"(b[2]), "+x"(b[3]), "+x"(b[4]), "+x"(b[5]), "+x"(b[6])                     \
      : "x"(key))
static_assert(kLanes == 7, "AES_LANES_ASM names seven lanes");

AES_TARGET inline void XorLanes(Vec2x64 (&b)[kLanes], Vec2x64 key) { AES_LANES_ASM("pxor"); }
AES_TARGET inline void DecryptRoundLanes(Vec2x64 (&b)[kLanes], Vec2x64 key) { AES_LANES_ASM("aesdec"); }
AES_TARGET inline void DecryptLastLanes(Vec2x64 (&b)[kLanes], Vec2x64 key) { AES_LANES_ASM("aesdeclast"); }

template <UINT32 Rounds>
AES_TARGET __attribute__((always_inline)) inline void DecryptLanes(const AesKeySchedule *schedule,
                                                                   Vec2x64 (&b)[kLanes]) {
  XorLanes(b, RoundKey(schedule, 0));
#pragma clang loop unroll(full)
  for (UINT32 r = 1; r < Rounds; ++r) DecryptRoundLanes(b, RoundKey(schedule, r));
  DecryptLastLanes(b, RoundKey(schedule, Rounds));
}

// T * alpha in GF(2^128), T a little-endian 128-bit number: shift each 64-bit half left,
// carry bit 63 into bit 64 and fold bit 127 back as 0x87.
// Shuffling before the shift takes no register copy.
AES_TARGET inline Vec2x64 NextTweak(Vec2x64 t) {
  const Vec4x32 words = (Vec4x32)t;
  const Vec4x32 signs = __builtin_ia32_psradi128(__builtin_shufflevector(words, words, 3, 0, 1, 0), 31);
  return (t + t) ^ (Vec2x64)(signs & (Vec4x32){0x87, 0, 1, 0});
}

// count (1..kLanes) blocks; lanes past count decrypt zeros and are not stored.
template <UINT32 Rounds>
AES_TARGET __attribute__((always_inline)) inline Vec2x64 CbcLanes(const AesKeySchedule *schedule, const UINT8 *input,
                                                                  UINT8 *output, UINTN count, Vec2x64 previous) {
  Vec2x64 b[kLanes];
  for (UINTN i = 0; i < kLanes; ++i) b[i] = i < count ? VecLoad(input + 16 * i) : Vec2x64{};
  DecryptLanes<Rounds>(schedule, b);
  // Last to first: in place, a block's ciphertext is read before its plaintext replaces it.
  const Vec2x64 next = VecLoad(input + 16 * (count - 1));
  for (UINTN i = kLanes - 1; i > 0; --i) {
    if (i < count) VecStore(output + 16 * i, b[i] ^ VecLoad(input + 16 * (i - 1)));
  }
  VecStore(output, b[0] ^ previous);
  return next;
}

template <UINT32 Rounds>
AES_TARGET void CbcDecrypt(const AesKeySchedule *schedule, const UINT8 *input, UINT8 *output, UINTN blocks,
                           UINT8 chain[kAesBlockSize]) {
  Vec2x64 previous = VecLoad(chain);
  for (; blocks >= kLanes; blocks -= kLanes, input += kLanes * 16, output += kLanes * 16) {
    previous = CbcLanes<Rounds>(schedule, input, output, kLanes, previous);
  }
  if (blocks > 0) previous = CbcLanes<Rounds>(schedule, input, output, blocks, previous);
  VecStore(chain, previous);
}

// count (1..kLanes) blocks from tweak t; returns the tweak of the block after them.
template <UINT32 Rounds>
AES_TARGET __attribute__((always_inline)) inline Vec2x64 XtsLanes(const AesKeySchedule *schedule, const UINT8 *input,
                                                                  UINT8 *output, UINTN count, Vec2x64 t) {
  Vec2x64 tweaks[kLanes + 1];
  tweaks[0] = t;
  for (UINTN i = 1; i <= kLanes; ++i) tweaks[i] = NextTweak(tweaks[i - 1]);
  Vec2x64 b[kLanes];
  for (UINTN i = 0; i < kLanes; ++i) b[i] = i < count ? VecLoad(input + 16 * i) ^ tweaks[i] : Vec2x64{};
  DecryptLanes<Rounds>(schedule, b);
  for (UINTN i = 0; i < kLanes; ++i) {
    if (i < count) VecStore(output + 16 * i, b[i] ^ tweaks[i]);
  }
  return tweaks[count];
}

template <UINT32 Rounds>
AES_TARGET void XtsDecrypt(const AesKeySchedule *schedule, const UINT8 *input, UINT8 *output, UINTN blocks,
                           UINT8 tweak[kAesBlockSize]) {
  Vec2x64 t = VecLoad(tweak);
  for (; blocks >= kLanes; blocks -= kLanes, input += kLanes * 16, output += kLanes * 16) {
    t = XtsLanes<Rounds>(schedule, input, output, kLanes, t);
  }
  if (blocks > 0) t = XtsLanes<Rounds>(schedule, input, output, blocks, t);
  VecStore(tweak, t);
}

}  // namespace

AES_TARGET void AesNiEncryptBlock(const AesKeySchedule *schedule, const UINT8 *input, UINT8 *output) {
  VecStore(output, EncryptOne(schedule, VecLoad(input)));
}

AES_TARGET void AesNiDecryptBlock(const AesKeySchedule *schedule, const UINT8 *input, UINT8 *output) {
  VecStore(output, DecryptOne(schedule, VecLoad(input)));
}

void AesNiCbcDecrypt(const AesKeySchedule *schedule, const UINT8 *input, UINT8 *output, UINTN blocks,
                     UINT8 chain[kAesBlockSize]) {
  switch (schedule->rounds) {
    case 10:
      return CbcDecrypt<10>(schedule, input, output, blocks, chain);
    case 12:
      return CbcDecrypt<12>(schedule, input, output, blocks, chain);
    default:
      return CbcDecrypt<14>(schedule, input, output, blocks, chain);
  }
}

void AesNiXtsDecryptBlocks(const AesKeySchedule *schedule, const UINT8 *input, UINT8 *output, UINTN blocks,
                           UINT8 tweak[kAesBlockSize]) {
  switch (schedule->rounds) {
    case 10:
      return XtsDecrypt<10>(schedule, input, output, blocks, tweak);
    case 12:
      return XtsDecrypt<12>(schedule, input, output, blocks, tweak);
    default:
      return XtsDecrypt<14>(schedule, input, output, blocks, tweak);
  }
}
