// The SHA-256 compression function over whole 64-byte blocks, and its two forms.
#pragma once
#include "efi/efi_types.h"

extern const UINT32 SHA256_ROUND_CONSTANTS[64];

void Sha256Blocks(UINT32 state[8], const UINT8 *blocks, UINTN count);
void Sha256BlocksTable(UINT32 state[8], const UINT8 *blocks, UINTN count);
void Sha256BlocksNi(UINT32 state[8], const UINT8 *blocks, UINTN count);
