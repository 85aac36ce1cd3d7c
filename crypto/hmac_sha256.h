// HMAC-SHA-256 (RFC 2104, 64-byte block) and PBKDF2 with it as the pseudo-random function.
#pragma once
#include "crypto/sha256.h"

void HmacSha256(const void *message, UINTN messageLength, const void *key, UINTN keyLength,
                UINT8 mac[kSha256DigestSize]);

// The chaining states after the inner and outer padded key blocks: a key prepared once
// serves any number of messages, which is what makes PBKDF2 iterations cheap.
struct HmacSha256Key {
  UINT32 inner[8];
  UINT32 outer[8];
};

void HmacSha256Prepare(const void *key, UINTN keyLength, HmacSha256Key *prepared);
void HmacSha256Prepared(const HmacSha256Key *prepared, const void *message, UINTN messageLength,
                        UINT8 mac[kSha256DigestSize]);

// The only pseudo-random function code defined: HMAC-SHA-256.
constexpr UINT32 PBKDF2_PRF_HMAC_SHA256 = 3;
// The salt and the 4-byte block index share a 256-byte work buffer.
constexpr UINTN kPbkdf2SaltMax = 252;

bool DeriveKeyPbkdf2(const void *password, UINTN passwordLength, const void *salt, UINTN saltLength, UINT32 prf,
                     UINT32 iterations, void *output, UINTN outputLength);
