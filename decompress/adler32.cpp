/*
 * Computes the Adler-32 checksum of a buffer, using AVX2 or SSSE3 code when the active paths allow
 * it and the scalar loop otherwise.
 */
#include "arch/cpu_features.h"
#include "decompress/adler32_paths.h"
#include "decompress/decompress.h"

// The low half sums the bytes and the high half sums the running totals. From 1, the single byte
// 0x61 gives 0x00620062.
UINT32 Adler32Scalar(UINT32 adler, const UINT8 *data, UINT32 length) {
  UINT32 a = adler & 0xFFFF, b = adler >> 16;
  while (length > 0) {
    // The modulus is taken once per run, so kAdler32Run must keep b from overflowing 32 bits.
    UINT32 run = length < kAdler32Run ? length : kAdler32Run;
    length -= run;
    for (; run >= 8; run -= 8, data += 8) {
      a += data[0];
      b += a;
      a += data[1];
      b += a;
      a += data[2];
      b += a;
      a += data[3];
      b += a;
      a += data[4];
      b += a;
      a += data[5];
      b += a;
      a += data[6];
      b += a;
      a += data[7];
      b += a;
    }
    for (; run > 0; --run) {
      a += *data++;
      b += a;
    }
    a %= kAdler32Modulus;
    b %= kAdler32Modulus;
  }
  return (b << 16) | a;
}

UINT32 ComputeAdler32(const void *data, UINT32 length) {
  const auto *bytes = static_cast<const UINT8 *>(data);
  const CryptoPaths &paths = CryptoPathsActive();
  if (paths.adler32Avx2) return Adler32Avx2(1, bytes, length);
  if (paths.adler32Ssse3) return Adler32Ssse3(1, bytes, length);
  return Adler32Scalar(1, bytes, length);
}
