// PBKDF2 (RFC 8018, section 5.2) with HMAC-SHA-256. After the first, every HMAC of an
// iteration hashes exactly one padded block on each side, so those blocks are laid out
// once and only the 32 digest bytes in them change.
#include "crypto/byte_order.h"
#include "crypto/hmac_sha256.h"
#include "crypto/sha256_blocks.h"
#include "crypto/wipe.h"

namespace {

// A 32-byte message after a 64-byte key block: 0x80, zeros, and 768 as the bit length.
void LayOutDigestBlock(UINT8 block[kSha256BlockSize]) {
  for (UINTN i = kSha256DigestSize; i < kSha256BlockSize; ++i) block[i] = 0;
  block[kSha256DigestSize] = 0x80;
  StoreBe32(block + 60, (kSha256BlockSize + kSha256DigestSize) * 8);
}

void StoreState(UINT8 *to, const UINT32 state[8]) {
  for (int i = 0; i < 8; ++i) StoreBe32(to + 4 * i, state[i]);
}

// U(k) from U(k-1) held in the first 32 bytes of block, written back there.
void NextIteration(const HmacSha256Key &key, UINT8 block[kSha256BlockSize]) {
  UINT32 state[8];
  for (int i = 0; i < 8; ++i) state[i] = key.inner[i];
  Sha256Blocks(state, block, 1);
  StoreState(block, state);
  for (int i = 0; i < 8; ++i) state[i] = key.outer[i];
  Sha256Blocks(state, block, 1);
  StoreState(block, state);
}

}  // namespace

bool DeriveKeyPbkdf2(const void *password, UINTN passwordLength, const void *salt, UINTN saltLength, UINT32 prf,
                     UINT32 iterations, void *output, UINTN outputLength) {
  if (!salt || saltLength == 0 || prf != PBKDF2_PRF_HMAC_SHA256 || iterations == 0 || !output || outputLength == 0) {
    return false;
  }
  // The work buffer bounds the salt; a missing password is only an empty one.
  if (saltLength > kPbkdf2SaltMax || (!password && passwordLength > 0)) return false;

  HmacSha256Key key;
  HmacSha256Prepare(password, passwordLength, &key);
  UINT8 work[kPbkdf2SaltMax + 4];
  __builtin_memcpy(work, salt, saltLength);
  UINT8 block[kSha256BlockSize];
  LayOutDigestBlock(block);
  UINT8 sum[kSha256DigestSize];

  auto *out = static_cast<UINT8 *>(output);
  for (UINT32 index = 1; outputLength > 0; ++index) {
    StoreBe32(work + saltLength, index);
    HmacSha256Prepared(&key, work, saltLength + 4, block);
    __builtin_memcpy(sum, block, kSha256DigestSize);
    for (UINT32 k = 1; k < iterations; ++k) {
      NextIteration(key, block);
      for (UINTN i = 0; i < kSha256DigestSize; ++i) sum[i] ^= block[i];
    }
    const UINTN take = outputLength < kSha256DigestSize ? outputLength : kSha256DigestSize;
    __builtin_memcpy(out, sum, take);
    out += take;
    outputLength -= take;
  }
  SecureWipe(&key, sizeof key);
  SecureWipe(work, sizeof work);
  SecureWipe(block, sizeof block);
  SecureWipe(sum, sizeof sum);
  return true;
}
