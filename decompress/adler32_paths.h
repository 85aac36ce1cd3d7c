// The Adler-32 loops behind ComputeAdler32, each continuing a running checksum.
#pragma once
#include "efi/efi_types.h"

constexpr UINT32 kAdler32Modulus = 65521;
// The largest run of bytes after which b, starting below the modulus, still fits 32 bits.
constexpr UINT32 kAdler32Run = 5552;

UINT32 Adler32Scalar(UINT32 adler, const UINT8 *data, UINT32 length);
UINT32 Adler32Ssse3(UINT32 adler, const UINT8 *data, UINT32 length);
UINT32 Adler32Avx2(UINT32 adler, const UINT8 *data, UINT32 length);
