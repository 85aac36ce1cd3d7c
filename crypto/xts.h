// AES-XTS decryption with ciphertext stealing (IEEE 1619-2007, SP 800-38E): the whole
// buffer is one data unit. Status numbers are 0 for success and nonzero otherwise.
#pragma once
#include "crypto/aes.h"

struct XtsKey {
  AesKeySchedule encrypt;
  AesKeySchedule decrypt;
};

struct XtsContext {
  XtsKey data;
  XtsKey tweak;
};

constexpr UINT32 kXtsOk = 0;
constexpr UINT32 kXtsMissingBuffer = 1;
constexpr UINT32 kXtsBadKeyLength = 3;
constexpr UINT32 kXtsTweakFailed = 3;
constexpr UINT32 kXtsMissingKey = 16;
constexpr UINT32 kXtsTooShort = 16;

// Both keys have keyLength bytes: 16, 24 or 32.
UINT32 XtsSetKeys(const UINT8 *dataKey, const UINT8 *tweakKey, UINT32 keyLength, XtsContext *context);
// Input may equal output.
UINT32 XtsDecryptUnit(const UINT8 *ciphertext, UINTN length, UINT8 *plaintext, const UINT8 tweak[kAesBlockSize],
                      XtsContext *context);
// Wipes the keys.
void XtsClear(XtsContext *context);
