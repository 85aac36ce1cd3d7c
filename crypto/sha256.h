// SHA-256 (FIPS 180-4), incremental and one-shot.
#pragma once
#include "efi/efi_types.h"

constexpr UINTN kSha256DigestSize = 32;
constexpr UINTN kSha256BlockSize = 64;

struct Sha256Context {
  UINT32 lengthLow;   // message bytes so far, low half
  UINT32 lengthHigh;  // high half, carried on overflow of the low one
  UINT32 state[8];
  UINT8 buffer[kSha256BlockSize];
};
static_assert(sizeof(Sha256Context) == 104);

void Sha256Begin(Sha256Context *context);
void Sha256Add(const void *data, UINTN length, Sha256Context *context);
void Sha256End(UINT8 digest[kSha256DigestSize], Sha256Context *context);
void Sha256Digest(const void *data, UINTN length, UINT8 digest[kSha256DigestSize]);
