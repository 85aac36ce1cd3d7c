// The AES instruction forms of the block and mode operations. Callers have checked the
// schedule and that the processor has the instructions.
#pragma once
#include "crypto/aes.h"

void AesNiEncryptBlock(const AesKeySchedule *schedule, const UINT8 *input, UINT8 *output);
void AesNiDecryptBlock(const AesKeySchedule *schedule, const UINT8 *input, UINT8 *output);
void AesNiCbcDecrypt(const AesKeySchedule *schedule, const UINT8 *input, UINT8 *output, UINTN blocks,
                     UINT8 chain[kAesBlockSize]);
// XTS over whole blocks: P = D(C ^ T) ^ T, then T = T * alpha, for each block.
void AesNiXtsDecryptBlocks(const AesKeySchedule *schedule, const UINT8 *input, UINT8 *output, UINTN blocks,
                           UINT8 tweak[kAesBlockSize]);
