// The CRC-32 of UEFI table headers: reflected polynomial 0xEDB88320, initial and final
// inversion.
#pragma once
#include "e2e/testkernel/kernel_types.h"

uint32_t Crc32(const void *bytes, size_t length);
// The CRC-32 of a table header's first headerSize bytes with its checksum field (at
// offset 16) taken as 0.
uint32_t TableHeaderCrc32(const uint8_t *table, uint32_t headerSize);
