// Both CRCs through the tables, or the processor's paths where it has them (crc32_instructions.cpp).
#include "crypto/crc32.h"

#include "arch/cpu_features.h"
#include "crypto/crc_tables.h"

constexpr CrcSlices kCrc32Slices = MakeCrcSlices(kCrc32Polynomial);
constexpr CrcSlices kCrc32cSlices = MakeCrcSlices(kCrc32cPolynomial);

UINT32 Crc32(UINT32 previous, const void *data, UINTN length) {
  const auto *p = static_cast<const UINT8 *>(data);
  const UINT32 crc = ~previous;
  if (CryptoPathsActive().crc32Clmul) return ~Crc32Clmul(crc, p, length);
  return ~CrcSliced(kCrc32Slices, crc, p, length);
}

UINT32 Crc32c(const void *data, UINTN length, UINT32 initial) {
  const auto *p = static_cast<const UINT8 *>(data);
  const CryptoPaths &paths = CryptoPathsActive();
  UINT32 crc = initial;
  // Folding runs four independent lanes; the crc32 instruction alone is one serial chain.
  // With both, long runs keep the two kinds of unit busy side by side.
  if (paths.crc32Clmul && paths.crc32cSse42) {
    const UINTN taken = Crc32cInterleaved(&crc, p, length);
    p += taken;
    length -= taken;
  }
  if (paths.crc32Clmul) {
    const UINTN folded = Crc32cClmulFold(&crc, p, length);
    p += folded;
    length -= folded;
  }
  if (paths.crc32cSse42) return Crc32cSse42(crc, p, length);
  return CrcSliced(kCrc32cSlices, crc, p, length);
}
