// MD5 (RFC 1321); used only for name-based UUIDs, never for anything secret.
#pragma once
#include "efi/efi_types.h"

constexpr UINTN kMd5DigestSize = 16;

struct Md5Context {
  UINT32 state[4];
  UINT32 bitCountLow;
  UINT32 bitCountHigh;
  UINT8 buffer[64];
};
static_assert(sizeof(Md5Context) == 88);

void Md5Begin(Md5Context *context);
void Md5Add(Md5Context *context, const void *data, UINTN length);
// Writes the digest and fills the whole context with zeros.
void Md5End(UINT8 digest[kMd5DigestSize], Md5Context *context);
