/*
 * Checks AES key expansion, single-block encryption and decryption, and CBC decryption, using
 * fixed known answers and ciphertext that OpenSSL makes from random keys. An expansion fills a
 * schedule for one direction, which the block or CBC calls then read. These calls return 0 on
 * success and 1 on refusal, and the tests check both. CBC decryption also updates the caller's
 * chaining value, so the order of successive calls matters. Only CBC decryption is exercised here,
 * so OpenSSL supplies the encrypting side.
 */
#include <openssl/evp.h>

#include "crypto/aes.h"
#include "tests/crypto/path_fixture.h"

namespace {

class CryptoAes : public PathTest<&CryptoPaths::aesNi> {};
INSTANTIATE_PATHS(Crypto, CryptoAes);

// Any size other than 16 or 24 selects AES-256, which reads 32 key bytes, so callers must pass
// exactly 16, 24 or 32.
const EVP_CIPHER *OpenSslCbc(size_t keyBytes) {
  return keyBytes == 16 ? EVP_aes_128_cbc() : keyBytes == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
}

// The plaintext must be a whole number of blocks; the result then has the same length.
Bytes OpenSslCbcEncrypt(const Bytes &key, const Bytes &iv, const Bytes &plain) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, OpenSslCbc(key.size()), nullptr, key.data(), iv.data());
  // With padding left on, OpenSSL would add a whole block to aligned input, turning 16 bytes into
  // 32, and the ciphertext would no longer match the plaintext's length.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(plain.size() + 16);
  int n = 0, m = 0;
  EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(n + m);
  return out;
}

TEST_P(CryptoAes, Fips197AppendixC) {
  const Bytes plain = Hex("00112233445566778899aabbccddeeff");
  struct Case {
    const char *key, *cipher;
  };
  const Case cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
  };
  for (const Case &c : cases) {
    const Bytes key = Hex(c.key), cipher = Hex(c.cipher);
    AesKeySchedule enc, dec;
    ASSERT_EQ(AesExpandEncryptKey(key.data(), static_cast<uint32_t>(key.size()), &enc), 0u);
    // The same key given as a bit count.
    ASSERT_EQ(AesExpandDecryptKey(key.data(), static_cast<uint32_t>(key.size() * 8), &dec), 0u);
    // The key's 32-bit words plus six: 16 bytes give 10 rounds, 24 give 12 and 32 give 14.
    EXPECT_EQ(enc.rounds, key.size() / 4 + 6);
    Bytes block(16);
    EXPECT_EQ(AesEncryptBlock(plain.data(), block.data(), &enc), 0u);
    EXPECT_EQ(block, cipher) << c.key;
    EXPECT_EQ(AesDecryptBlock(block.data(), block.data(), &dec), 0u);  // in place
    EXPECT_EQ(block, plain) << c.key;
  }
}

TEST_P(CryptoAes, KeyLengthsAndUnusableSchedules) {
  // 32 bytes cover the longest accepted key, whether its length is given as 32 bytes or 256 bits.
  const Bytes key(32, 0x42);
  AesKeySchedule s;
  // Byte counts and bit counts share one parameter; the two sets do not overlap, so 16 can only
  // mean bytes and 128 only bits.
  for (uint32_t length : {16u, 24u, 32u, 128u, 192u, 256u}) {
    EXPECT_EQ(AesExpandEncryptKey(key.data(), length, &s), 0u) << length;
    EXPECT_EQ(AesExpandDecryptKey(key.data(), length, &s), 0u) << length;
  }
  uint8_t block[16] = {};
  // The schedule still holds a good 256-bit key on entry, so the first refusal must also make that
  // older content unusable.
  for (uint32_t length : {0u, 8u, 20u, 31u, 64u, 129u, 512u}) {
    EXPECT_EQ(AesExpandDecryptKey(key.data(), length, &s), 1u) << length;
    // The failed expansion leaves nothing a block operation would use.
    EXPECT_EQ(AesDecryptBlock(block, block, &s), 1u) << length;
    EXPECT_EQ(AesExpandEncryptKey(key.data(), length, &s), 1u) << length;
    EXPECT_EQ(AesEncryptBlock(block, block, &s), 1u) << length;
  }
  AesKeySchedule never = {};
  // 11 lies between the valid round counts 10 and 12, so both the block and the CBC call must
  // reject the schedule by its count.
  never.rounds = 11;
  EXPECT_EQ(AesEncryptBlock(block, block, &never), 1u);
  EXPECT_EQ(AesCbcDecrypt(block, block, 16, block, &never), 1u);
}

TEST_P(CryptoAes, Sp80038aCbcDecryption) {
  const Bytes iv = Hex("000102030405060708090a0b0c0d0e0f");
  const Bytes plain =
      Hex("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
          "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
  struct Case {
    const char *key, *cipher;
  };
  const Case cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c",
       "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2 73bed6b8e3c1743b7116e69e22229516 "
       "3ff1caa1681fac09120eca307586e1a7"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "4f021db243bc633d7178183a9fa071e8 b4d9ada9ad7dedf4e5e738763f69145a 571b242012fb7ae07fa9baac3df102e0 "
       "08b0e27988598881d920a9e64f5615cd"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d 39f23369a9d9bacfa530e26304231461 "
       "b2eb05e2c39be9fcda6c19078c6a9d1b"},
  };
  for (const Case &c : cases) {
    const Bytes key = Hex(c.key), cipher = Hex(c.cipher);
    AesKeySchedule dec;
    ASSERT_EQ(AesExpandDecryptKey(key.data(), static_cast<uint32_t>(key.size()), &dec), 0u);
    // The call overwrites the chaining value, so each key starts from a fresh copy of the IV.
    Bytes out(cipher.size()), chain = iv;
    EXPECT_EQ(AesCbcDecrypt(cipher.data(), out.data(), out.size(), chain.data(), &dec), 0u);
    EXPECT_EQ(out, plain) << c.key;
    // The last ciphertext block is what a following call would need as its IV.
    EXPECT_EQ(chain, Bytes(cipher.end() - 16, cipher.end()));
  }
}

TEST_P(CryptoAes, CbcMatchesOpenSslInPiecesAndInPlace) {
  std::mt19937 rng(4);
  for (size_t keyBytes : {16u, 24u, 32u}) {
    // Around the instruction path's groups of seven blocks, and its partial last group.
    for (size_t blocks : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 13u, 14u, 15u, 21u, 22u, 33u, 257u}) {
      const Bytes key = RandomBytes(rng, keyBytes), iv = RandomBytes(rng, 16);
      const Bytes plain = RandomBytes(rng, blocks * 16);
      const Bytes cipher = OpenSslCbcEncrypt(key, iv, plain);
      AesKeySchedule dec;
      AesExpandDecryptKey(key.data(), static_cast<uint32_t>(keyBytes), &dec);
      // In place, split at a random block boundary: the chaining value carries over.
      Bytes buffer = cipher, chain = iv;
      // The split runs from 0 to all blocks inclusive, so either piece may be empty: one block
      // gives 0 or 16. An empty piece must succeed and leave the chaining value alone.
      const size_t split = 16 * (rng() % (blocks + 1));
      EXPECT_EQ(AesCbcDecrypt(buffer.data(), buffer.data(), split, chain.data(), &dec), 0u);
      EXPECT_EQ(AesCbcDecrypt(buffer.data() + split, buffer.data() + split, buffer.size() - split, chain.data(), &dec),
                0u);
      EXPECT_EQ(buffer, plain) << keyBytes << " " << blocks << " split " << split;
      EXPECT_EQ(chain, Bytes(cipher.end() - 16, cipher.end()));
      // Into another buffer: nothing past the output's end is written.
      Bytes out(cipher.size() + 64, 0xA5);
      // The two calls above moved the chaining value on, so it goes back to the IV before
      // decrypting from the start again.
      chain = iv;
      EXPECT_EQ(AesCbcDecrypt(cipher.data(), out.data(), cipher.size(), chain.data(), &dec), 0u);
      EXPECT_EQ(Bytes(out.begin(), out.begin() + cipher.size()), plain) << keyBytes << " " << blocks;
      EXPECT_EQ(Bytes(out.begin() + cipher.size(), out.end()), Bytes(64, 0xA5)) << keyBytes << " " << blocks;
    }
  }
}

TEST_P(CryptoAes, CbcRefusesPartialBlocksAndWritesNothing) {
  const Bytes key(16, 1);
  AesKeySchedule dec;
  AesExpandDecryptKey(key.data(), 16, &dec);
  Bytes in(48, 0x33), out(48, 0xEE), chain(16, 0x77);
  // 24 and 47 contain whole blocks before the partial one; even those must not be decrypted.
  for (size_t length : {1u, 15u, 24u, 47u}) {
    EXPECT_EQ(AesCbcDecrypt(in.data(), out.data(), length, chain.data(), &dec), 1u) << length;
  }
  EXPECT_EQ(out, Bytes(48, 0xEE));
  EXPECT_EQ(chain, Bytes(16, 0x77));
  // Zero is a whole number of blocks, so it is accepted rather than refused.
  EXPECT_EQ(AesCbcDecrypt(in.data(), out.data(), 0, chain.data(), &dec), 0u);
}

TEST_P(CryptoAes, BlocksMatchOpenSslForRandomKeys) {
  std::mt19937 rng(5);
  for (int round = 0; round < 60; ++round) {
    // Cycles through 16, 24 and 32 bytes, giving twenty random keys of each size.
    const size_t keyBytes = 16 + 8 * (round % 3);
    const Bytes key = RandomBytes(rng, keyBytes), plain = RandomBytes(rng, 16);
    // CBC XORs the first block with the IV, so with a zero IV a single block comes out as plain
    // block encryption.
    const Bytes cipher = OpenSslCbcEncrypt(key, Bytes(16, 0), plain);
    AesKeySchedule enc, dec;
    AesExpandEncryptKey(key.data(), static_cast<uint32_t>(keyBytes), &enc);
    AesExpandDecryptKey(key.data(), static_cast<uint32_t>(keyBytes), &dec);
    Bytes block(16);
    AesEncryptBlock(plain.data(), block.data(), &enc);
    EXPECT_EQ(block, cipher);
    // Decrypts OpenSSL's ciphertext rather than the block just produced, so matching errors in the
    // two directions cannot cancel out.
    AesDecryptBlock(cipher.data(), block.data(), &dec);
    EXPECT_EQ(block, plain);
  }
}

}  // namespace
