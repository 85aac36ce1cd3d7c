/*
 * Checks XTS decryption against IEEE 1619 vectors and against data encrypted by OpenSSL, then pins
 * the status numbers for refused calls. A context goes through XtsSetKeys, any number of
 * XtsDecryptUnit calls and XtsClear, after which it can no longer decrypt. Zero means success in
 * both calls that return a status.
 */
#include <openssl/evp.h>

#include "crypto/xts.h"
#include "tests/crypto/path_fixture.h"

namespace {

class CryptoXts : public PathTest<&CryptoPaths::aesNi> {};
INSTANTIATE_PATHS(Crypto, CryptoXts);

// The data-unit sequence number as the 16-byte little-endian tweak value.
Bytes Tweak(uint64_t sequence) {
  Bytes t(16, 0);
  // Fills the low eight bytes and leaves the upper eight zero: 0x123456789a becomes 9a 78 56 34 12
  // and then zeros.
  for (int i = 0; i < 8; ++i) t[i] = static_cast<uint8_t>(sequence >> (8 * i));
  return t;
}

// Makes the reference ciphertext, which has the plaintext's length even when that is not a
// multiple of 16.
Bytes OpenSslXtsEncrypt(const Bytes &key1, const Bytes &key2, const Bytes &tweak, const Bytes &plain) {
  // OpenSSL takes both XTS keys as one string, the data key first and the tweak key after it.
  Bytes key = key1;
  key.insert(key.end(), key2.begin(), key2.end());
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  // The size of one key picks the cipher, and anything but 16 bytes is taken as AES-256, so
  // callers must pass keys of 16 or 32 bytes.
  EVP_EncryptInit_ex(ctx, key1.size() == 16 ? EVP_aes_128_xts() : EVP_aes_256_xts(), nullptr, key.data(), tweak.data());
  Bytes out(plain.size());
  int n = 0;
  // One update handles the entire data unit, its partial last block included. Splitting the data
  // over several updates would start a new unit each time.
  EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST_P(CryptoXts, Ieee1619Vectors) {
  struct Case {
    const char *key1, *key2;
    uint64_t sequence;
    Bytes plain;
    const char *cipher;
  };
  const char *k1 = "fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0", *k2 = "bfbebdbcbbbab9b8b7b6b5b4b3b2b1b0";
  auto counting = [](size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
    return b;
  };
  const Case cases[] = {
      {"00000000000000000000000000000000", "00000000000000000000000000000000", 0, Bytes(32, 0),
       "917cf69ebd68b2ec9b9fe9a3eadda692cd43d2f59598ed858c02c2652fbf922e"},
      {"11111111111111111111111111111111", "22222222222222222222222222222222", 0x3333333333, Bytes(32, 0x44),
       "c454185e6a16936e39334038acef838bfb186fff7480adc4289382ecd6d394f0"},
      {"fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0", "22222222222222222222222222222222", 0x3333333333, Bytes(32, 0x44),
       "af85336b597afc1a900b2eb21ec949d292df4c047e0b21532186a5971a227a89"},
      // Vectors 15 to 18 (sequence number printed as "9a78563412", low byte first): a short
      // final block takes its end from the one before.
      {k1, k2, 0x123456789a, counting(17), "6c1625db4671522d3d7599601de7ca09ed"},
      {k1, k2, 0x123456789a, counting(18), "d069444b7a7e0cab09e24447d24deb1fedbf"},
      {k1, k2, 0x123456789a, counting(19), "e5df1351c0544ba1350b3363cd8ef4beedbf9d"},
      {k1, k2, 0x123456789a, counting(20), "9d84c813f719aa2c7be3f66171c7c5c2edbf9dac"},
  };
  for (const Case &c : cases) {
    const Bytes key1 = Hex(c.key1), key2 = Hex(c.key2), cipher = Hex(c.cipher), tweak = Tweak(c.sequence);
    XtsContext context;
    // The length is that of one key in bytes, not of the pair. ASSERT ends the test on failure,
    // since decrypting without keys would only add misleading errors.
    ASSERT_EQ(XtsSetKeys(key1.data(), key2.data(), 16, &context), 0u);
    Bytes out(cipher.size());
    EXPECT_EQ(XtsDecryptUnit(cipher.data(), cipher.size(), out.data(), tweak.data(), &context), 0u);
    EXPECT_EQ(out, c.plain) << c.cipher;
    XtsClear(&context);
  }
}

TEST_P(CryptoXts, MatchesOpenSslOverLengthsInPlace) {
  std::mt19937 rng(6);
  for (size_t keyBytes : {16u, 32u}) {
    // Around the instruction path's groups of seven blocks, with and without a stolen tail.
    for (size_t length : {16u,  17u,  31u,  32u,  33u,  47u,  64u,  65u,  79u,  80u,  81u,   100u,  112u,
                          113u, 127u, 128u, 129u, 224u, 225u, 245u, 336u, 512u, 513u, 4096u, 4111u, 16384u}) {
      const Bytes key1 = RandomBytes(rng, keyBytes), key2 = RandomBytes(rng, keyBytes);
      const Bytes tweak = RandomBytes(rng, 16), plain = RandomBytes(rng, length);
      const Bytes cipher = OpenSslXtsEncrypt(key1, key2, tweak, plain);
      XtsContext context;
      ASSERT_EQ(XtsSetKeys(key1.data(), key2.data(), static_cast<uint32_t>(keyBytes), &context), 0u);
      // Source and destination are the same buffer here, so with a partial last block the bytes
      // still needed must be read before they are overwritten.
      Bytes buffer = cipher;
      EXPECT_EQ(XtsDecryptUnit(buffer.data(), buffer.size(), buffer.data(), tweak.data(), &context), 0u);
      EXPECT_EQ(buffer, plain) << keyBytes << " " << length;
      // Into another buffer: nothing past the output's end is written.
      Bytes out(length + 64, 0xA5);
      EXPECT_EQ(XtsDecryptUnit(cipher.data(), length, out.data(), tweak.data(), &context), 0u);
      EXPECT_EQ(Bytes(out.begin(), out.begin() + length), plain) << keyBytes << " " << length;
      // The 64 guard bytes after the output must keep their fill, which shows up a path that
      // writes whole blocks past a partial tail.
      EXPECT_EQ(Bytes(out.begin() + length, out.end()), Bytes(64, 0xA5)) << keyBytes << " " << length;
      XtsClear(&context);
    }
  }
}

TEST_P(CryptoXts, StatusNumbers) {
  const Bytes key(32, 9), tweak(16, 0);
  Bytes in(32, 1), out(32, 0xEE);
  XtsContext context;
  // Here 16 reports a missing pointer, while XtsDecryptUnit uses 1 for that and 16 for a unit that
  // is too short. A number has meaning only together with the call that returned it.
  EXPECT_EQ(XtsSetKeys(nullptr, key.data(), 16, &context), 16u);
  EXPECT_EQ(XtsSetKeys(key.data(), nullptr, 16, &context), 16u);
  EXPECT_EQ(XtsSetKeys(key.data(), key.data(), 16, nullptr), 16u);
  // Lengths given in bits, 128 and 256, are refused like any other bad size; both exceed the 32
  // bytes that key holds.
  for (uint32_t length : {0u, 15u, 20u, 128u, 256u})
    EXPECT_EQ(XtsSetKeys(key.data(), key.data(), length, &context), 3u);
  // Valid keys are set first so that each refusal below can come only from the argument being
  // tested. A 24-byte key is accepted as well.
  ASSERT_EQ(XtsSetKeys(key.data(), key.data(), 24, &context), 0u);
  EXPECT_EQ(XtsDecryptUnit(nullptr, 32, out.data(), tweak.data(), &context), 1u);
  EXPECT_EQ(XtsDecryptUnit(in.data(), 32, nullptr, tweak.data(), &context), 1u);
  EXPECT_EQ(XtsDecryptUnit(in.data(), 32, out.data(), tweak.data(), nullptr), 1u);
  // Fifteen bytes are less than one block, so there is no full block for a short tail to borrow
  // from.
  EXPECT_EQ(XtsDecryptUnit(in.data(), 15, out.data(), tweak.data(), &context), 16u);
  EXPECT_EQ(out, Bytes(32, 0xEE)) << "a refused unit writes nothing";
  // A cleared context has no keys left: the tweak cannot be encrypted.
  XtsClear(&context);
  const Bytes zeros(sizeof context, 0);
  EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(&context), reinterpret_cast<uint8_t *>(&context) + sizeof context),
            zeros);
  // The same pointers and length as a valid call, so the cleared context alone causes the refusal,
  // and the output must still hold its fill.
  EXPECT_EQ(XtsDecryptUnit(in.data(), 32, out.data(), tweak.data(), &context), 3u);
  EXPECT_EQ(out, Bytes(32, 0xEE));
}

}  // namespace
