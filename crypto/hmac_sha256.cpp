/*
 * Computes HMAC-SHA-256 in two stages: the padded key is compressed into an inner and an outer
 * chaining state, then a message is hashed on from the inner state and its digest from the outer
 * one. The prepared states suffice to make MACs without the key, so the one-shot call wipes them.
 */
#include "crypto/hmac_sha256.h"

#include "crypto/sha256_blocks.h"
#include "crypto/wipe.h"

namespace {

constexpr UINT8 kInnerPad = 0x36;
constexpr UINT8 kOuterPad = 0x5C;

// A context that has absorbed exactly one block and holds the given state.
void ResumeAfterKeyBlock(const UINT32 state[8], Sha256Context *context) {
  // The key block counts towards the final bit length, and as 64 is a whole block the buffer is
  // taken as empty and needs no contents.
  context->lengthLow = kSha256BlockSize;
  context->lengthHigh = 0;
  for (int i = 0; i < 8; ++i) context->state[i] = state[i];
}

}  // namespace

void HmacSha256Prepare(const void *key, UINTN keyLength, HmacSha256Key *prepared) {
  UINT8 block[kSha256BlockSize] = {};
  // A key of exactly 64 bytes is used as it is; 65 bytes are hashed to 32 and the rest of the
  // block stays zero.
  if (keyLength > kSha256BlockSize) {
    Sha256Digest(key, keyLength, block);
  } else if (keyLength > 0) {
    __builtin_memcpy(block, key, keyLength);
  }
  Sha256Context context;
  for (UINTN i = 0; i < kSha256BlockSize; ++i) block[i] ^= kInnerPad;
  Sha256Begin(&context);
  Sha256Blocks(context.state, block, 1);
  for (int i = 0; i < 8; ++i) prepared->inner[i] = context.state[i];
  // 0x36 ^ 0x5C is 0x6A, so one pass swaps the inner pad for the outer without a second copy of
  // the key.
  for (UINTN i = 0; i < kSha256BlockSize; ++i) block[i] ^= kInnerPad ^ kOuterPad;
  Sha256Begin(&context);
  Sha256Blocks(context.state, block, 1);
  for (int i = 0; i < 8; ++i) prepared->outer[i] = context.state[i];
  SecureWipe(block, sizeof block);
  SecureWipe(&context, sizeof context);
}

void HmacSha256Prepared(const HmacSha256Key *prepared, const void *message, UINTN messageLength,
                        UINT8 mac[kSha256DigestSize]) {
  Sha256Context context;
  UINT8 innerDigest[kSha256DigestSize];
  ResumeAfterKeyBlock(prepared->inner, &context);
  Sha256Add(message, messageLength, &context);
  Sha256End(innerDigest, &context);
  ResumeAfterKeyBlock(prepared->outer, &context);
  Sha256Add(innerDigest, sizeof innerDigest, &context);
  Sha256End(mac, &context);
  SecureWipe(&context, sizeof context);
  SecureWipe(innerDigest, sizeof innerDigest);
}

void HmacSha256(const void *message, UINTN messageLength, const void *key, UINTN keyLength,
                UINT8 mac[kSha256DigestSize]) {
  HmacSha256Key prepared;
  HmacSha256Prepare(key, keyLength, &prepared);
  HmacSha256Prepared(&prepared, message, messageLength, mac);
  SecureWipe(&prepared, sizeof prepared);
}
