// AES with the AES instructions. The schedule layout is the table code's, which is the
// instructions' byte order already. CBC and XTS decryption keep several independent
// blocks in flight so that the rounds' latency overlaps; in 32-bit mode there are only
// eight vector registers: six blocks, the round key and one spare; XTS keeps its tweaks
// on the stack.
#include "crypto/aes_ni.h"
#include "crypto/simd.h"

#define AES_TARGET SIMD_TARGET("aes,sse2")

namespace {

constexpr UINTN LANES = 6;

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

AES_TARGET inline VOID DecryptLanes(const AesKeySchedule *schedule, Vec2x64 (&b)[LANES]) {
  Vec2x64 key = RoundKey(schedule, 0);
  for (UINTN i = 0; i < LANES; ++i) b[i] ^= key;
  for (UINT32 r = 1; r < schedule->rounds; ++r) {
    key = RoundKey(schedule, r);
    for (UINTN i = 0; i < LANES; ++i) b[i] = __builtin_ia32_aesdec128(b[i], key);
  }
  key = RoundKey(schedule, schedule->rounds);
  for (UINTN i = 0; i < LANES; ++i) b[i] = __builtin_ia32_aesdeclast128(b[i], key);
}

// T * alpha in GF(2^128), T a little-endian 128-bit number: shift each 64-bit half left,
// carry bit 63 into bit 64 and fold bit 127 back as 0x87.
AES_TARGET inline Vec2x64 NextTweak(Vec2x64 t) {
  const Vec4x32 signs = (Vec4x32)t >> 31;
  const Vec4x32 carries = __builtin_shufflevector(signs, signs, 3, 0, 1, 0) & (Vec4x32){0x87, 0, 1, 0};
  return (t + t) ^ (Vec2x64)carries;
}

}  // namespace

AES_TARGET VOID AesNiEncryptBlock(const AesKeySchedule *schedule, const UINT8 *input, UINT8 *output) {
  VecStore(output, EncryptOne(schedule, VecLoad(input)));
}

AES_TARGET VOID AesNiDecryptBlock(const AesKeySchedule *schedule, const UINT8 *input, UINT8 *output) {
  VecStore(output, DecryptOne(schedule, VecLoad(input)));
}

AES_TARGET VOID AesNiCbcDecrypt(const AesKeySchedule *schedule, const UINT8 *input, UINT8 *output, UINTN blocks,
                                UINT8 chain[AES_BLOCK_SIZE]) {
  Vec2x64 previous = VecLoad(chain);
  for (; blocks >= LANES; blocks -= LANES, input += LANES * 16, output += LANES * 16) {
    Vec2x64 b[LANES];
    for (UINTN i = 0; i < LANES; ++i) b[i] = VecLoad(input + 16 * i);
    const Vec2x64 last = b[LANES - 1];
    DecryptLanes(schedule, b);
    // Last to first: in place, a block's ciphertext is read before its plaintext replaces it.
    for (UINTN i = LANES - 1; i > 0; --i) VecStore(output + 16 * i, b[i] ^ VecLoad(input + 16 * (i - 1)));
    VecStore(output, b[0] ^ previous);
    previous = last;
  }
  for (; blocks > 0; --blocks, input += 16, output += 16) {
    const Vec2x64 c = VecLoad(input);
    VecStore(output, DecryptOne(schedule, c) ^ previous);
    previous = c;
  }
  VecStore(chain, previous);
}

AES_TARGET VOID AesNiXtsDecryptBlocks(const AesKeySchedule *schedule, const UINT8 *input, UINT8 *output,
                                      UINTN blocks, UINT8 tweak[AES_BLOCK_SIZE]) {
  Vec2x64 t = VecLoad(tweak);
  for (; blocks >= LANES; blocks -= LANES, input += LANES * 16, output += LANES * 16) {
    Vec2x64 tweaks[LANES], b[LANES];
    for (UINTN i = 0; i < LANES; ++i) {
      tweaks[i] = t;
      b[i] = VecLoad(input + 16 * i) ^ t;
      t = NextTweak(t);
    }
    DecryptLanes(schedule, b);
    for (UINTN i = 0; i < LANES; ++i) VecStore(output + 16 * i, b[i] ^ tweaks[i]);
  }
  for (; blocks > 0; --blocks, input += 16, output += 16) {
    VecStore(output, DecryptOne(schedule, VecLoad(input) ^ t) ^ t);
    t = NextTweak(t);
  }
  VecStore(tweak, t);
}
