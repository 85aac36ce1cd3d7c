#include "arch/cpu_features.h"

#include "arch/x86/cpu.h"
#include "arch/image_state.h"

namespace {

constexpr UINT32 CR4_OSFXSR = 1u << 9;
constexpr UINT64 XCR0_SSE_AND_AVX = (1u << 1) | (1u << 2);

bool Bit(UINT32 word, UINT32 bit) { return (word >> bit) & 1; }

}  // namespace

IMAGE_STATE constinit CryptoPathCache gCryptoPathCache = {};

CpuFeatures CpuFeaturesDetect() {
  CpuFeatures f = {};
  const UINT32 maxLeaf = ArchCpuid(0, 0).eax;
  if (maxLeaf < 1) return f;
  const CpuidResult leaf1 = ArchCpuid(1, 0);
  f.sse2 = Bit(leaf1.edx, 26);
  f.ssse3 = Bit(leaf1.ecx, 9);
  f.sse41 = Bit(leaf1.ecx, 19);
  f.sse42 = Bit(leaf1.ecx, 20);
  f.aes = Bit(leaf1.ecx, 25);
  f.pclmul = Bit(leaf1.ecx, 1);
  if (maxLeaf >= 7) {
    const CpuidResult leaf7 = ArchCpuid(7, 0);
    f.sha = Bit(leaf7.ebx, 29);
    f.avx2 = Bit(leaf7.ebx, 5);
  }
  // XGETBV faults unless OSXSAVE is reported, and OVMF leaves it off: then there is no AVX.
  f.avxEnabled = Bit(leaf1.ecx, 27) && Bit(leaf1.ecx, 28) && (ArchReadXcr0() & XCR0_SSE_AND_AVX) == XCR0_SSE_AND_AVX;
  // Without FXSR in both CPUID and CR4 the firmware does not preserve XMM registers.
  f.sseEnabled = Bit(leaf1.edx, 24) && (ArchReadCr4() & CR4_OSFXSR) != 0;
  return f;
}

CryptoPaths CryptoPathsFor(const CpuFeatures &f) {
  CryptoPaths p = {};
  if (!f.sseEnabled || !f.sse2) return p;
  p.aesNi = f.aes;
  p.crc32cSse42 = f.sse42;
  p.crc32Clmul = f.pclmul;
  p.adler32Ssse3 = f.ssse3;
  p.adler32Avx2 = f.avx2 && f.avxEnabled && f.ssse3;  // its tail runs on the SSSE3 loop
  p.sha256Ni = f.sha && f.ssse3 && f.sse41;
  return p;
}

const CryptoPaths &CryptoPathsActive() {
  if (!gCryptoPathCache.known) gCryptoPathCache = {CryptoPathsFor(CpuFeaturesDetect()), true};
  return gCryptoPathCache.paths;
}
