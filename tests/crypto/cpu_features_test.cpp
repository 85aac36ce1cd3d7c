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
  CpuFeatures all = {true, true, true, true, true, true, true, true};
  const CryptoPaths full = CryptoPathsFor(all);
  EXPECT_TRUE(full.aesNi && full.crc32cSse42 && full.crc32Clmul && full.adler32Ssse3 && full.sha256Ni);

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
    EXPECT_FALSE(p.aesNi || p.crc32cSse42 || p.crc32Clmul || p.adler32Ssse3 || p.sha256Ni);
  }
}

TEST_F(CryptoPathSelection, FirmwareThatLeftOsfxsrClearGetsTheTables) {
  ModelFullProcessor();
  CryptoPathsRedetect();
  EXPECT_TRUE(CryptoPathsActive().aesNi);
  simfw::Cpu().cr4 &= ~(1u << 9);
  CryptoPathsRedetect();
  const CryptoPaths &p = CryptoPathsActive();
  EXPECT_FALSE(p.aesNi || p.crc32cSse42 || p.crc32Clmul || p.adler32Ssse3 || p.sha256Ni);
}

// Each boot detects its own processor: the paths one boot found must not carry into the
// next, whose processor may lack the instructions.
TEST_F(CryptoPathSelection, EachBootDetectsItsOwnProcessor) {
  ModelFullProcessor();
  ASSERT_TRUE(CryptoPathsActive().aesNi);
  simfw::Reset();  // the next boot, on a processor reporting none of the extensions
  const CryptoPaths &p = CryptoPathsActive();
  EXPECT_FALSE(p.aesNi || p.crc32cSse42 || p.crc32Clmul || p.adler32Ssse3 || p.sha256Ni);
}

}  // namespace
