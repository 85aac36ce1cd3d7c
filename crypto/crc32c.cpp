/*
 * Computes CRC-32C with the SSE4.2 instruction when that path is active, otherwise through slicing
 * tables built at compile time.
 */
#include "crypto/cpu_features.h"
#include "crypto/crc32.h"
#include "crypto/crc_tables.h"

constexpr CrcSlices CRC32C_SLICES = MakeCrcSlices(CRC32C_POLYNOMIAL);

UINT32 Crc32c(const VOID *data, UINTN length, UINT32 initial) {
  const auto *p = static_cast<const UINT8 *>(data);
  if (CryptoPathsActive().crc32cSse42) return Crc32cSse42(initial, p, length);
  return CrcSliced(CRC32C_SLICES, initial, p, length);
}
