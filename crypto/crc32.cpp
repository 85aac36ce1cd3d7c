#include "crypto/crc32.h"

#include "arch/cpu_features.h"
#include "crypto/crc_tables.h"

constexpr CrcSlices kCrc32Slices = MakeCrcSlices(kCrc32Polynomial);

UINT32 Crc32(UINT32 previous, const void *data, UINTN length) {
  const auto *p = static_cast<const UINT8 *>(data);
  const UINT32 crc = ~previous;
  if (CryptoPathsActive().crc32Clmul) return ~Crc32Clmul(crc, p, length);
  return ~CrcSliced(kCrc32Slices, crc, p, length);
}
