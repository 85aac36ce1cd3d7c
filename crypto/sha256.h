// SHA-256 (FIPS 180-4), incremental and one-shot.
#pragma once
#include "efi/efi_types.h"

constexpr UINTN SHA256_DIGEST_SIZE = 32;
constexpr UINTN SHA256_BLOCK_SIZE = 64;

struct Sha256Context {
  UINT32 lengthLow;   // message bytes so far, low half
  UINT32 lengthHigh;  // high half, carried on overflow of the low one
  UINT32 state[8];
  UINT8 buffer[SHA256_BLOCK_SIZE];
};
static_assert(sizeof(Sha256Context) == 104);

VOID Sha256Begin(Sha256Context *context);
VOID Sha256Add(const VOID *data, UINTN length, Sha256Context *context);
VOID Sha256End(UINT8 digest[SHA256_DIGEST_SIZE], Sha256Context *context);
VOID Sha256Digest(const VOID *data, UINTN length, UINT8 digest[SHA256_DIGEST_SIZE]);
