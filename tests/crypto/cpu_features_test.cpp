#include "arch/x86/cpu.h"
#include "arch/cpu_features_testing.h"
#include "tests/simfw/simfw.h"
#include "tests/support/sim_test.h"

namespace {

class CryptoPathSelection : public SimTest {
 protected:
  void TearDown() override { CryptoPathsRedetect(); }
  // A processor reporting every extension the paths use.
  static void ModelFullProcessor() {
    auto &cpuid = simfw::Cpu().cpuid;
    cpuid[{0, 0}] = {7, 0, 0, 0};
    cpuid[{1, 0}] = {0, 0, (1u << 1) | (1u << 9) | (1u << 19) | (1u << 20) | (1u << 25), (1u << 24) | (1u << 26)};
    cpuid[{7, 0}] = {0, 1u << 29, 0, 0};
  }
};

TEST_F(CryptoPathSelection, FeaturesComeFromCpuidAndCr4) {
  ModelFullProcessor();
  const CpuFeatures f = CpuFeaturesDetect();
  EXPECT_TRUE(f.sseEnabled && f.sse2 && f.ssse3 && f.sse41 && f.sse42 && f.aes && f.pclmul && f.sha);
  simfw::Cpu().cpuid[{0, 0}] = {1, 0, 0, 0};  // leaf 7 is beyond the highest leaf
  EXPECT_FALSE(CpuFeaturesDetect().sha);
  simfw::Cpu().cpuid[{0, 0}] = {0, 0, 0, 0};
  EXPECT_FALSE(CpuFeaturesDetect().aes);
}

TEST_F(CryptoPathSelection, EachPathNeedsItsInstructionsAndEnabledSseState) {
  CpuFeatures all = {true, true, true, true, true, true, true, true, true, true};
  const CryptoPaths full = CryptoPathsFor(all);
  EXPECT_TRUE(full.aesNi && full.crc32cSse42 && full.crc32Clmul && full.adler32Ssse3 && full.adler32Avx2 &&
              full.sha256Ni);

  struct Case {
    const char *missing;
    bool CpuFeatures::*feature;
    bool CryptoPaths::*lost;  // the one path that must go
  };
  const Case cases[] = {
      {"aes", &CpuFeatures::aes, &CryptoPaths::aesNi},
      {"sse4.2", &CpuFeatures::sse42, &CryptoPaths::crc32cSse42},
      {"pclmul", &CpuFeatures::pclmul, &CryptoPaths::crc32Clmul},
      {"ssse3", &CpuFeatures::ssse3, &CryptoPaths::adler32Ssse3},
      {"sha", &CpuFeatures::sha, &CryptoPaths::sha256Ni},
      {"sse4.1", &CpuFeatures::sse41, &CryptoPaths::sha256Ni},
      {"avx2", &CpuFeatures::avx2, &CryptoPaths::adler32Avx2},
      {"YMM state", &CpuFeatures::avxEnabled, &CryptoPaths::adler32Avx2},
      {"ssse3 (the AVX2 loop's tail)", &CpuFeatures::ssse3, &CryptoPaths::adler32Avx2},
  };
  for (const Case &c : cases) {
    CpuFeatures f = all;
    f.*c.feature = false;
    const CryptoPaths p = CryptoPathsFor(f);
    EXPECT_FALSE(p.*c.lost) << c.missing;
  }
  for (bool CpuFeatures::*gate : {&CpuFeatures::sseEnabled, &CpuFeatures::sse2}) {
    CpuFeatures f = all;
    f.*gate = false;
    const CryptoPaths p = CryptoPathsFor(f);
    EXPECT_FALSE(p.aesNi || p.crc32cSse42 || p.crc32Clmul || p.adler32Ssse3 || p.adler32Avx2 || p.sha256Ni);
  }
}

// AVX2 needs the instructions and the YMM state enabled by the firmware: CR4.OSXSAVE (which
// CPUID leaf 1 then reports) and XCR0's SSE and AVX bits. OVMF leaves OSXSAVE clear, and
// then XGETBV faults, so detection must not run it; the SSSE3 loop takes over.
TEST_F(CryptoPathSelection, Avx2NeedsTheFirmwareToEnableYmmState) {
  constexpr uint32_t kOsxsave = 1u << 18, kCpuidOsxsave = 1u << 27, kAvx = 1u << 28, kAvx2 = 1u << 5;
  struct Case {
    const char *state;
    bool cr4Osxsave;
    uint64_t xcr0;
    bool cpuidAvx, cpuidAvx2;
    bool avx2Path;
  };
  const Case cases[] = {
      {"as OVMF leaves it: OSXSAVE clear", false, 0x7, true, true, false},
      {"OSXSAVE, x87+SSE+AVX state", true, 0x7, true, true, true},
      {"OSXSAVE, AVX state off", true, 0x3, true, true, false},
      {"OSXSAVE, SSE state off", true, 0x5, true, true, false},
      {"no AVX in CPUID", true, 0x7, false, true, false},
      {"no AVX2 in CPUID", true, 0x7, true, false, false},
  };
  for (const Case &c : cases) {
    ModelFullProcessor();
    auto &cpu = simfw::Cpu();
    // A processor model may claim OSXSAVE itself; the bit must follow CR4 all the same.
    cpu.cpuid[{1, 0}].ecx |= kCpuidOsxsave | (c.cpuidAvx ? kAvx : 0);
    cpu.cpuid[{7, 0}].ebx |= c.cpuidAvx2 ? kAvx2 : 0;
    cpu.cr4 = c.cr4Osxsave ? (0x600 | kOsxsave) : 0x600;
    cpu.xcr0 = c.xcr0;
    CryptoPathsRedetect();
    const CryptoPaths &p = CryptoPathsActive();
    EXPECT_EQ(p.adler32Avx2, c.avx2Path) << c.state;
    EXPECT_TRUE(p.adler32Ssse3) << c.state;
  }
}

TEST_F(CryptoPathSelection, FirmwareThatLeftOsfxsrClearGetsTheTables) {
  ModelFullProcessor();
  CryptoPathsRedetect();
  EXPECT_TRUE(CryptoPathsActive().aesNi);
  simfw::Cpu().cr4 &= ~(1u << 9);
  CryptoPathsRedetect();
  const CryptoPaths &p = CryptoPathsActive();
  EXPECT_FALSE(p.aesNi || p.crc32cSse42 || p.crc32Clmul || p.adler32Ssse3 || p.adler32Avx2 || p.sha256Ni);
}

// Each boot detects its own processor: the paths one boot found must not carry into the
// next, whose processor may lack the instructions.
TEST_F(CryptoPathSelection, EachBootDetectsItsOwnProcessor) {
  ModelFullProcessor();
  ASSERT_TRUE(CryptoPathsActive().aesNi);
  simfw::Reset();  // the next boot, on a processor reporting none of the extensions
  const CryptoPaths &p = CryptoPathsActive();
  EXPECT_FALSE(p.aesNi || p.crc32cSse42 || p.crc32Clmul || p.adler32Ssse3 || p.adler32Avx2 || p.sha256Ni);
}

}  // namespace
