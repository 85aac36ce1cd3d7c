#include <zlib.h>

#include "decompress/decompress.h"
#include "tests/crypto/path_fixture.h"

namespace {

class DecompressAdler32 : public PathTest<&CryptoPaths::adler32Ssse3> {};
INSTANTIATE_PATHS(Decompress, DecompressAdler32);

uint32_t ZlibAdler(const uint8_t *p, size_t n) {
  return static_cast<uint32_t>(adler32(adler32(0, nullptr, 0), p, static_cast<uInt>(n)));
}

TEST_P(DecompressAdler32, EmptyIsOneAndReductionBoundariesAreExact) {
  EXPECT_EQ(ComputeAdler32(nullptr, 0), 1u);
  EXPECT_EQ(ComputeAdler32("Wikipedia", 9), 0x11E60398u);
  // All-0xFF runs push both sums hardest, around every reduction boundary.
  const Bytes ff(200000, 0xFF);
  for (size_t n : {1u, 31u, 32u, 33u, 5000u, 5001u, 5535u, 5536u, 5551u, 5552u, 5553u, 11104u, 11105u, 200000u}) {
    EXPECT_EQ(ComputeAdler32(ff.data(), static_cast<uint32_t>(n)), ZlibAdler(ff.data(), n)) << n;
  }
}

TEST_P(DecompressAdler32, MatchesZlibOnRandomLengthsAndAlignments) {
  std::mt19937 rng(21);
  const Bytes pool = RandomBytes(rng, 300000);
  for (int round = 0; round < 200; ++round) {
    const size_t offset = rng() % 64;
    const size_t length = round < 100 ? rng() % 300 : rng() % (pool.size() - 64);
    EXPECT_EQ(ComputeAdler32(pool.data() + offset, static_cast<uint32_t>(length)),
              ZlibAdler(pool.data() + offset, length))
        << length << " at " << offset;
  }
}

}  // namespace
