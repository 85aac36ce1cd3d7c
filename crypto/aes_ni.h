// The AES instruction forms of the block and mode operations. Callers have checked the
// schedule and that the processor has the instructions.
#pragma once
#include "crypto/aes.h"

VOID AesNiEncryptBlock(const AesKeySchedule *schedule, const UINT8 *input, UINT8 *output);
VOID AesNiDecryptBlock(const AesKeySchedule *schedule, const UINT8 *input, UINT8 *output);
VOID AesNiCbcDecrypt(const AesKeySchedule *schedule, const UINT8 *input, UINT8 *output, UINTN blocks,
                     UINT8 chain[kAesBlockSize]);
// XTS over whole blocks: P = D(C ^ T) ^ T, then T = T * alpha, for each block.
VOID AesNiXtsDecryptBlocks(const AesKeySchedule *schedule, const UINT8 *input, UINT8 *output, UINTN blocks,
                           UINT8 tweak[kAesBlockSize]);
