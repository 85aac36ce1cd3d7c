#include "crypto/key_unwrap.h"

#include "crypto/aes.h"
#include "crypto/wipe.h"

bool AesKeyUnwrap(const UINT8 *kek, UINT32 kekLength, const UINT8 initialValue[KEY_WRAP_BLOCK], const UINT8 *wrapped,
                  UINTN wrappedLength, UINT8 *output) {
  if (!kek || !initialValue || !wrapped || !output) return false;
  if (kekLength != 16 && kekLength != 24 && kekLength != 32) return false;
  if (wrappedLength % KEY_WRAP_BLOCK != 0 || wrappedLength < 3 * KEY_WRAP_BLOCK) return false;
  AesKeySchedule schedule;
  if (AesExpandDecryptKey(kek, kekLength, &schedule) != 0) return false;

  const UINTN n = wrappedLength / KEY_WRAP_BLOCK - 1;
  UINT8 block[AES_BLOCK_SIZE];
  __builtin_memcpy(block, wrapped, KEY_WRAP_BLOCK);  // A
  // Forward, so that output may start at wrapped itself.
  for (UINTN i = 0; i < n * KEY_WRAP_BLOCK; ++i) output[i] = wrapped[KEY_WRAP_BLOCK + i];

  for (UINTN j = 6; j-- > 0;) {
    for (UINTN i = n; i >= 1; --i) {
      UINT64 t = static_cast<UINT64>(n) * j + i;
      for (int k = 7; k >= 0; --k, t >>= 8) block[k] ^= static_cast<UINT8>(t);
      UINT8 *r = output + (i - 1) * KEY_WRAP_BLOCK;
      __builtin_memcpy(block + KEY_WRAP_BLOCK, r, KEY_WRAP_BLOCK);
      AesDecryptBlock(block, block, &schedule);
      __builtin_memcpy(r, block + KEY_WRAP_BLOCK, KEY_WRAP_BLOCK);
    }
  }
  // Every byte is compared, so the time does not depend on where a mismatch is.
  UINT8 difference = 0;
  for (UINTN k = 0; k < KEY_WRAP_BLOCK; ++k) difference |= block[k] ^ initialValue[k];
  SecureWipe(block, sizeof block);
  SecureWipe(&schedule, sizeof schedule);
  return difference == 0;
}
