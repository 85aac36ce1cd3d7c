// CRC-32C (Castagnoli, RFC 3720) and CRC-32 (ISO 3309 / IEEE 802.3, as in UEFI table headers).
#pragma once
#include "efi/efi_types.h"

// The register after the last byte, started at initial and not inverted at the end.
UINT32 Crc32c(const void *data, UINTN length, UINT32 initial);
// The standard CRC-32 continued from previous (0 starts a new one): a CRC over two pieces
// equals the CRC over both.
UINT32 Crc32(UINT32 previous, const void *data, UINTN length);
