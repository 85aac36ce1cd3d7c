// AES-128/192/256 (FIPS 197) and CBC decryption (SP 800-38A). A schedule is expanded for
// one direction and serves only that one.
#pragma once
#include "efi/efi_types.h"

constexpr UINTN kAesBlockSize = 16;

struct AesKeySchedule {
  // Round keys in the cipher's byte order, four bytes to a word; 15 round keys at most.
  UINT32 roundKeys[60];
  UINT32 rounds;  // 10, 12 or 14; anything else makes every block operation fail
};
static_assert(sizeof(AesKeySchedule) == 244);

// keyLength in bytes (16, 24, 32) or in bits (128, 192, 256). 0 on success, 1 otherwise.
UINT32 AesExpandEncryptKey(const UINT8 *key, UINT32 keyLength, AesKeySchedule *schedule);
UINT32 AesExpandDecryptKey(const UINT8 *key, UINT32 keyLength, AesKeySchedule *schedule);

// 0 on success, 1 when the schedule was never expanded. Input may equal output.
UINT32 AesEncryptBlock(const UINT8 input[kAesBlockSize], UINT8 output[kAesBlockSize], const AesKeySchedule *schedule);
UINT32 AesDecryptBlock(const UINT8 input[kAesBlockSize], UINT8 output[kAesBlockSize], const AesKeySchedule *schedule);

// Decrypts length bytes (a multiple of 16) and leaves the last ciphertext block in chain,
// so that consecutive pieces of one stream decrypt as one call would. Input may equal output.
UINT32 AesCbcDecrypt(const UINT8 *input, UINT8 *output, UINTN length, UINT8 chain[kAesBlockSize],
                     const AesKeySchedule *decryptSchedule);
