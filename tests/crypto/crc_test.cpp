#include <zlib.h>

#include "crypto/crc32.h"
#include "tests/crypto/path_fixture.h"

namespace {

// A bit at a time, straight from the definition: the oracle for CRC-32C.
uint32_t Crc32cBitwise(const Bytes &data, uint32_t crc) {
  for (uint8_t byte : data) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1)));
  }
  return crc;
}

class CryptoCrc32 : public PathTest<&CryptoPaths::crc32Clmul> {};
INSTANTIATE_PATHS(Crypto, CryptoCrc32);

// CRC-32C has two instruction paths: the crc32 instruction and carry-less folding.
class CryptoCrc32c : public PathTest<&CryptoPaths::crc32cSse42> {};
INSTANTIATE_PATHS(Crypto, CryptoCrc32c);
class CryptoCrc32cFolding : public PathTest<&CryptoPaths::crc32Clmul> {};
INSTANTIATE_PATHS(Crypto, CryptoCrc32cFolding);

// 3967..3969 sit at the edge of the combined CRC-32C path's 3968-byte block (its three
// instruction streams and fold lanes split and joined); 7953 is two blocks and a short tail.
const std::vector<size_t> kLengths = {0,  1,   3,   7,   8,   15,   16,   17,   63,   64,   65,   79,
                                      80, 127, 128, 129, 255, 1000, 3967, 3968, 3969, 4096, 7953, 65539};

TEST_P(CryptoCrc32, CheckValueAndZlibOnEveryAlignment) {
  EXPECT_EQ(Crc32(0, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(Crc32(0, "", 0), 0u);
  std::mt19937 rng(10);
  const Bytes pool = RandomBytes(rng, 70000);
  for (size_t length : kLengths) {
    for (size_t offset = 0; offset < 16; offset += 5) {
      const uint8_t *p = pool.data() + offset;
      const uint32_t previous = static_cast<uint32_t>(rng());
      EXPECT_EQ(Crc32(previous, p, length), static_cast<uint32_t>(crc32(previous, p, static_cast<uInt>(length))))
          << length << " at " << offset;
    }
  }
}

TEST_P(CryptoCrc32, TwoPiecesEqualTheWhole) {
  std::mt19937 rng(11);
  const Bytes data = RandomBytes(rng, 5000);
  const uint32_t whole = Crc32(0, data.data(), data.size());
  for (size_t split : {0u, 1u, 63u, 64u, 100u, 2500u, 4999u, 5000u}) {
    EXPECT_EQ(Crc32(Crc32(0, data.data(), split), data.data() + split, data.size() - split), whole) << split;
  }
}

void ExpectCrc32cMatchesTheBitwiseOracle() {
  // The published check value is for a final inversion, which this register form omits.
  EXPECT_EQ(Crc32c("123456789", 9, 0xFFFFFFFFu), ~0xE3069283u);
  std::mt19937 rng(12);
  const Bytes pool = RandomBytes(rng, 70000);
  for (size_t length : kLengths) {
    for (size_t offset = 0; offset < 8; offset += 3) {
      const Bytes piece(pool.begin() + offset, pool.begin() + offset + length);
      const uint32_t initial = static_cast<uint32_t>(rng());
      EXPECT_EQ(Crc32c(piece.data(), piece.size(), initial), Crc32cBitwise(piece, initial))
          << length << " at " << offset;
    }
  }
  // A register carried from one piece into the next gives the CRC of both.
  const Bytes whole(pool.begin(), pool.begin() + 5000);
  const uint32_t expected = Crc32cBitwise(whole, 0xFFFFFFFFu);
  for (size_t split : {1u, 63u, 64u, 100u, 4936u}) {
    const uint32_t first = Crc32c(whole.data(), split, 0xFFFFFFFFu);
    EXPECT_EQ(Crc32c(whole.data() + split, whole.size() - split, first), expected) << split;
  }
}

TEST_P(CryptoCrc32c, CheckValueAndBitwiseOracle) { ExpectCrc32cMatchesTheBitwiseOracle(); }
TEST_P(CryptoCrc32cFolding, CheckValueAndBitwiseOracle) { ExpectCrc32cMatchesTheBitwiseOracle(); }

// What a processor with both takes: folding, then the crc32 instruction for the tail.
TEST(CryptoCrc32cBothPaths, FoldingThenTheInstructionMatchesTheOracle) {
  const CryptoPaths host = HostCryptoPaths();
  if (!host.crc32Clmul || !host.crc32cSse42) GTEST_SKIP() << "host processor lacks pclmul or sse4.2";
  CryptoPaths both = {};
  both.crc32Clmul = true;
  both.crc32cSse42 = true;
  CryptoPathsForce(both);
  ExpectCrc32cMatchesTheBitwiseOracle();
  CryptoPathsRedetect();
}

}  // namespace
