/*
 * Undoes six passes of AES over 8-byte blocks, last step first, working in place in output. The
 * first half of block carries the check value A from step to step, and its final value decides the
 * result.
 */
#include "crypto/key_unwrap.h"

#include "crypto/aes.h"
#include "crypto/wipe.h"

bool AesKeyUnwrap(const UINT8 *kek, UINT32 kekLength, const UINT8 initialValue[kKeyWrapBlock], const UINT8 *wrapped,
                  UINTN wrappedLength, UINT8 *output) {
  if (!kek || !initialValue || !wrapped || !output) return false;
  if (kekLength != 16 && kekLength != 24 && kekLength != 32) return false;
  if (wrappedLength % kKeyWrapBlock != 0 || wrappedLength < 3 * kKeyWrapBlock) return false;
  AesKeySchedule schedule;
  if (AesExpandDecryptKey(kek, kekLength, &schedule) != 0) return false;

  const UINTN n = wrappedLength / kKeyWrapBlock - 1;
  UINT8 block[kAesBlockSize];
  __builtin_memcpy(block, wrapped, kKeyWrapBlock);  // A
  // Forward, so that output may start at wrapped itself.
  for (UINTN i = 0; i < n * kKeyWrapBlock; ++i) output[i] = wrapped[kKeyWrapBlock + i];

  for (UINTN j = 6; j-- > 0;) {
    for (UINTN i = n; i >= 1; --i) {
      // The step number runs down: with n = 2 it starts at 2 * 5 + 2 = 12 and ends at 1. It is
      // XORed into A big-endian, so its low byte meets block[7].
      UINT64 t = static_cast<UINT64>(n) * j + i;
      for (int k = 7; k >= 0; --k, t >>= 8) block[k] ^= static_cast<UINT8>(t);
      UINT8 *r = output + (i - 1) * kKeyWrapBlock;
      __builtin_memcpy(block + kKeyWrapBlock, r, kKeyWrapBlock);
      AesDecryptBlock(block, block, &schedule);
      __builtin_memcpy(r, block + kKeyWrapBlock, kKeyWrapBlock);
    }
  }
  // Every byte is compared, so the time does not depend on where a mismatch is.
  UINT8 difference = 0;
  for (UINTN k = 0; k < kKeyWrapBlock; ++k) difference |= block[k] ^ initialValue[k];
  SecureWipe(block, sizeof block);
  SecureWipe(&schedule, sizeof schedule);
  return difference == 0;
}
