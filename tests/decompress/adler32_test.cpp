/*
 * Checks ComputeAdler32 against known sums and zlib, once for each checksum loop. SetUp forces the
 * choice of loop before the test body runs, and TearDown detects the host's paths again, so a
 * forced choice does not carry over to later tests.
 */
#include <zlib.h>

#include "decompress/decompress.h"
#include "tests/crypto/path_fixture.h"

namespace {

// Every loop behind ComputeAdler32, each forced in turn; a null flag is the scalar loop.
struct Adler32Path {
  const char *name;
  bool CryptoPaths::*flag;
};
void PrintTo(const Adler32Path &path, std::ostream *os) { *os << path.name; }

class DecompressAdler32 : public ::testing::TestWithParam<Adler32Path> {
 protected:
  void SetUp() override {
    // All flags start false, so a null flag leaves the scalar loop even on a host with vector
    // instructions.
    CryptoPaths forced = {};
    if (const auto flag = GetParam().flag) {
      // The skip returns before anything is forced, so the body does not run instructions the host
      // lacks.
      if (!(HostCryptoPaths().*flag)) GTEST_SKIP() << "host processor lacks the instructions of this path";
      forced.*flag = true;
    }
    CryptoPathsForce(forced);
  }
  void TearDown() override { CryptoPathsRedetect(); }
};

INSTANTIATE_TEST_SUITE_P(Decompress, DecompressAdler32,
                         ::testing::Values(Adler32Path{"Table", nullptr},
                                           Adler32Path{"Ssse3", &CryptoPaths::adler32Ssse3},
                                           Adler32Path{"Avx2", &CryptoPaths::adler32Avx2}),
                         [](const ::testing::TestParamInfo<Adler32Path> &info) { return info.param.name; });

uint32_t ZlibAdler(const uint8_t *p, size_t n) {
  // For a null buffer zlib returns the starting value 1, and the outer call continues from it.
  return static_cast<uint32_t>(adler32(adler32(0, nullptr, 0), p, static_cast<uInt>(n)));
}

TEST_P(DecompressAdler32, EmptyIsOneAndReductionBoundariesAreExact) {
  EXPECT_EQ(ComputeAdler32(nullptr, 0), 1u);
  EXPECT_EQ(ComputeAdler32("Wikipedia", 9), 0x11E60398u);
  // All-0xFF runs push both sums hardest, around every block size (32 and 64 bytes) and
  // every reduction boundary (5536 and 5504 bytes of whole blocks, 5552 for the scalar loop).
  const Bytes ff(200000, 0xFF);
  // 5568 is 5504 + 64 and also 5536 + 32, one block past a reduction; 11008 and 11104 are two full
  // runs of 5504 and 5552.
  for (size_t n :
       {1u,    31u,   32u,   33u,   63u,   64u,   65u,   95u,   96u,   97u,    127u,   128u,   5000u,  5001u,  5503u,
        5504u, 5505u, 5535u, 5536u, 5551u, 5552u, 5553u, 5567u, 5568u, 11008u, 11009u, 11104u, 11105u, 200000u}) {
    EXPECT_EQ(ComputeAdler32(ff.data(), static_cast<uint32_t>(n)), ZlibAdler(ff.data(), n)) << n;
  }
}

TEST_P(DecompressAdler32, MatchesZlibOnRandomLengthsAndAlignments) {
  std::mt19937 rng(21);
  const Bytes pool = RandomBytes(rng, 300000);
  for (int round = 0; round < 200; ++round) {
    const size_t offset = rng() % 64;
    // Short lengths exercise the tails, long ones the block loops. The largest offset and length,
    // 63 + 299935, still end inside the pool.
    const size_t length = round < 100 ? rng() % 300 : rng() % (pool.size() - 64);
    EXPECT_EQ(ComputeAdler32(pool.data() + offset, static_cast<uint32_t>(length)),
              ZlibAdler(pool.data() + offset, length))
        << length << " at " << offset;
  }
}

}  // namespace
