// SHA-256 with the SHA extensions: the state lives in two registers as ABEF and CDGH,
// sha256rnds2 does two rounds, sha256msg1/msg2 extend the message schedule four words
// at a time.
#include "crypto/sha256_blocks.h"
#include "arch/simd.h"

#define SHA_TARGET SIMD_TARGET("sha,ssse3,sse4.1")

namespace {

SHA_TARGET inline Vec4x32 ByteSwapWords(Vec4x32 v) {
  const Vec16x8 order = {3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12};
  return (Vec4x32)__builtin_ia32_pshufb128((Vec16x8)v, order);
}

// Words 1..3 of low followed by word 0 of high.
SHA_TARGET inline Vec4x32 AlignWords(Vec4x32 high, Vec4x32 low) {
  return __builtin_shufflevector(low, high, 1, 2, 3, 4);
}

SHA_TARGET inline Vec4x32 NextSchedule(Vec4x32 w0, Vec4x32 w1, Vec4x32 w2, Vec4x32 w3) {
  Vec4x32 x = __builtin_ia32_sha256msg1(w0, w1);
  x += AlignWords(w3, w2);
  return __builtin_ia32_sha256msg2(x, w3);
}

SHA_TARGET inline void FourRounds(Vec4x32 &abef, Vec4x32 &cdgh, Vec4x32 w, int group) {
  Vec4x32 k;
  __builtin_memcpy(&k, SHA256_ROUND_CONSTANTS + 4 * group, 16);
  const Vec4x32 wk = w + k;
  cdgh = __builtin_ia32_sha256rnds2(cdgh, abef, wk);
  abef = __builtin_ia32_sha256rnds2(abef, cdgh, __builtin_shufflevector(wk, wk, 2, 3, 0, 0));
}

}  // namespace

SHA_TARGET void Sha256BlocksNi(UINT32 state[8], const UINT8 *blocks, UINTN count) {
  Vec4x32 dcba, hgfe;
  __builtin_memcpy(&dcba, state, 16);
  __builtin_memcpy(&hgfe, state + 4, 16);
  // Words in register order (element 3 first): ABEF and CDGH.
  Vec4x32 abef = __builtin_shufflevector(dcba, hgfe, 5, 4, 1, 0);
  Vec4x32 cdgh = __builtin_shufflevector(dcba, hgfe, 7, 6, 3, 2);

  for (; count > 0; --count, blocks += 64) {
    // The state at the block's start goes to memory through an explicit store: left to the
    // compiler it is spilled and the rounds' first input reloaded from the fresh spill,
    // which puts a store-to-load delay on the rounds' chain at every block.
    struct alignas(16) {
      Vec4x32 abef, cdgh;
    } saved;
    asm("movdqa %2, %0\n\tmovdqa %3, %1" : "=m"(saved.abef), "=m"(saved.cdgh) : "x"(abef), "x"(cdgh));
    Vec4x32 w[4];
    for (int i = 0; i < 4; ++i) {
      w[i] = ByteSwapWords((Vec4x32)VecLoad(blocks + 16 * i));
      FourRounds(abef, cdgh, w[i], i);
    }
    // Unrolled, so that the four schedule words stay in registers: through memory, the
    // store and reload would make the schedule, not the rounds, the longest chain.
#pragma clang loop unroll(full)
    for (int group = 4; group < 16; ++group) {
      const Vec4x32 next = NextSchedule(w[group & 3], w[(group + 1) & 3], w[(group + 2) & 3], w[(group + 3) & 3]);
      w[group & 3] = next;
      FourRounds(abef, cdgh, next, group);
    }
    abef += saved.abef;
    cdgh += saved.cdgh;
  }

  dcba = __builtin_shufflevector(abef, cdgh, 3, 2, 7, 6);
  hgfe = __builtin_shufflevector(abef, cdgh, 1, 0, 5, 4);
  __builtin_memcpy(state, &dcba, 16);
  __builtin_memcpy(state + 4, &hgfe, 16);
}
