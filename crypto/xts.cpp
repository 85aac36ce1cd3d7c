/*
 * Decrypts one AES-XTS data unit. The caller's tweak is encrypted with the tweak key, each 16-byte
 * block is XORed with a running tweak before and after AES decryption, and the tweak is multiplied
 * by alpha from block to block. If the length is not a multiple of 16, the last full block and the
 * short tail are handled together, with their two tweaks in swapped order. The keys have to be set
 * first.
 */
#include "crypto/xts.h"

#include "crypto/aes_ni.h"
#include "arch/cpu_features.h"
#include "crypto/wipe.h"

namespace {

UINT32 ExpandBoth(const UINT8 *key, UINT32 keyLength, XtsKey *schedules) {
  return AesExpandEncryptKey(key, keyLength, &schedules->encrypt) |
         AesExpandDecryptKey(key, keyLength, &schedules->decrypt);
}

// The tweak as a little-endian 128-bit number, times x modulo x^128 + x^7 + x^2 + x + 1.
void MultiplyByAlpha(UINT8 tweak[kAesBlockSize]) {
  UINT8 carry = 0;
  for (UINTN i = 0; i < kAesBlockSize; ++i) {
    const UINT8 next = tweak[i] >> 7;
    tweak[i] = static_cast<UINT8>((tweak[i] << 1) | carry);
    carry = next;
  }
  // The bit shifted out of byte 15 stands for x^128, which reduces to x^7 + x^2 + x + 1, or 0x87.
  if (carry) tweak[0] ^= 0x87;
}

void DecryptWithTweak(const AesKeySchedule *schedule, const UINT8 *input, UINT8 *output,
                      const UINT8 tweak[kAesBlockSize]) {
  // Working in a local block lets input and output be the same memory.
  UINT8 block[kAesBlockSize];
  for (UINTN i = 0; i < kAesBlockSize; ++i) block[i] = input[i] ^ tweak[i];
  AesDecryptBlock(block, block, schedule);
  for (UINTN i = 0; i < kAesBlockSize; ++i) output[i] = block[i] ^ tweak[i];
}

// Both paths have to leave tweak advanced past the last block, since the stealing step goes on
// from it.
void DecryptFullBlocks(const AesKeySchedule *schedule, const UINT8 *input, UINT8 *output, UINTN blocks,
                       UINT8 tweak[kAesBlockSize]) {
  if (CryptoPathsActive().aesNi) {
    AesNiXtsDecryptBlocks(schedule, input, output, blocks, tweak);
    return;
  }
  for (UINTN i = 0; i < blocks; ++i) {
    DecryptWithTweak(schedule, input + 16 * i, output + 16 * i, tweak);
    MultiplyByAlpha(tweak);
  }
}

// AES has 10, 12 or 14 rounds for keys of 16, 24 or 32 bytes. A context wiped by XtsClear has 0
// and is refused.
bool Usable(const AesKeySchedule &schedule) {
  return schedule.rounds == 10 || schedule.rounds == 12 || schedule.rounds == 14;
}

}  // namespace

UINT32 XtsSetKeys(const UINT8 *dataKey, const UINT8 *tweakKey, UINT32 keyLength, XtsContext *context) {
  if (!dataKey || !tweakKey || !context) return kXtsMissingKey;
  if (keyLength != 16 && keyLength != 24 && keyLength != 32) return kXtsBadKeyLength;
  if (ExpandBoth(dataKey, keyLength, &context->data) != 0 || ExpandBoth(tweakKey, keyLength, &context->tweak) != 0) {
    return kXtsBadKeyLength;
  }
  return kXtsOk;
}

UINT32 XtsDecryptUnit(const UINT8 *ciphertext, UINTN length, UINT8 *plaintext, const UINT8 tweak[kAesBlockSize],
                      XtsContext *context) {
  if (!ciphertext || !plaintext || !tweak || !context) return kXtsMissingBuffer;
  if (length < kAesBlockSize) return kXtsTooShort;
  UINT8 t[kAesBlockSize];
  // A context without usable keys fails before any output is written.
  if (!Usable(context->data.decrypt) || AesEncryptBlock(tweak, t, &context->tweak.encrypt) != 0) {
    return kXtsTweakFailed;
  }
  const AesKeySchedule *dataKey = &context->data.decrypt;
  const UINTN tail = length % kAesBlockSize;
  // With a tail, one full block is held back: 40 bytes give a tail of 8 and 1 block here, leaving
  // bytes 16 to 39 for the steps below.
  const UINTN fullBlocks = length / kAesBlockSize - (tail ? 1 : 0);
  DecryptFullBlocks(dataKey, ciphertext, plaintext, fullBlocks, t);
  if (tail) {
    // The last full ciphertext block was encrypted with the next tweak and lent its end to
    // the short block; both inputs are read before either output is written.
    const UINTN lastFull = fullBlocks * kAesBlockSize;
    UINT8 nextTweak[kAesBlockSize], stolen[kAesBlockSize], combined[kAesBlockSize];
    __builtin_memcpy(nextTweak, t, kAesBlockSize);
    MultiplyByAlpha(nextTweak);
    DecryptWithTweak(dataKey, ciphertext + lastFull, stolen, nextTweak);
    for (UINTN i = 0; i < kAesBlockSize; ++i) {
      // In the 40-byte case, ciphertext bytes 32 to 39 joined to stolen bytes 8 to 15 rebuild the
      // block that belongs to tweak t; stolen bytes 0 to 7 are the plaintext tail.
      combined[i] = i < tail ? ciphertext[lastFull + kAesBlockSize + i] : stolen[i];
    }
    for (UINTN i = 0; i < tail; ++i) plaintext[lastFull + kAesBlockSize + i] = stolen[i];
    DecryptWithTweak(dataKey, combined, plaintext + lastFull, t);
    SecureWipe(stolen, sizeof stolen);
    SecureWipe(combined, sizeof combined);
  }
  SecureWipe(t, sizeof t);
  return kXtsOk;
}

void XtsClear(XtsContext *context) {
  if (context) SecureWipe(context, sizeof *context);
}
