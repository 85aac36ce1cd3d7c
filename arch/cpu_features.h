// Which instruction-set extensions the primitives may use. Detection reads CPUID, CR4 and
// XCR0 once; every accelerated routine has a table-driven twin that gives the same bytes.
#pragma once
#include "efi/efi_types.h"

struct CpuFeatures {
  bool sseEnabled;  // CR4.OSFXSR: the firmware saves and restores XMM state
  bool sse2;
  bool ssse3;
  bool sse41;
  bool sse42;
  bool aes;
  bool pclmul;
  bool sha;
  bool avx2;
  // CPUID OSXSAVE and AVX, with XCR0 showing SSE and AVX state enabled: the firmware saves
  // and restores YMM registers.
  bool avxEnabled;
};

struct CryptoPaths {
  bool aesNi;         // AES blocks, CBC and XTS decryption, key unwrap
  bool crc32cSse42;   // the crc32 instruction
  bool crc32Clmul;    // carry-less multiplication folding for CRC-32 and CRC-32C
  bool adler32Ssse3;  // vector sums for Adler-32
  bool adler32Avx2;   // the same sums over 256-bit vectors
  bool sha256Ni;      // SHA-256 rounds and message schedule
};

CpuFeatures CpuFeaturesDetect();
// Pure: the paths a processor with these features may run.
CryptoPaths CryptoPathsFor(const CpuFeatures &features);
// The paths in use, detected on first call.
const CryptoPaths &CryptoPathsActive();

// What CryptoPathsActive found, kept for the rest of the boot.
struct CryptoPathCache {
  CryptoPaths paths;
  bool known;
};
extern CryptoPathCache gCryptoPathCache;
