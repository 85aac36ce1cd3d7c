/*
 * Checks AesKeyUnwrap against published vectors, against OpenSSL's AES_wrap_key on random input,
 * and against damaged or badly shaped input. PathTest forces the cipher path before a test body
 * runs and redetects afterwards, so a body sees either no instruction path at all or aesNi alone.
 * Wrapped data is eight bytes longer than the key data it yields, and the tests size their buffers
 * from that.
 */
#include <openssl/aes.h>

#include "crypto/key_unwrap.h"
#include "tests/crypto/path_fixture.h"

namespace {

class CryptoKeyUnwrap : public PathTest<&CryptoPaths::aesNi> {};
INSTANTIATE_PATHS(Crypto, CryptoKeyUnwrap);

// The check value that unwrapping must reproduce, RFC 3394's default. The parentheses matter: with
// braces this would be a vector of two bytes.
const Bytes kDefaultIv(8, 0xA6);

TEST_P(CryptoKeyUnwrap, Rfc3394Section4) {
  struct Case {
    const char *kek, *keyData, *wrapped;
  };
  const char *kek128 = "000102030405060708090A0B0C0D0E0F";
  const char *kek192 = "000102030405060708090A0B0C0D0E0F1011121314151617";
  const char *kek256 = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
  const char *data128 = "00112233445566778899AABBCCDDEEFF";
  const char *data192 = "00112233445566778899AABBCCDDEEFF0001020304050607";
  const char *data256 = "00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F";
  const Case cases[] = {
      {kek128, data128, "1FA68B0A8112B447 AEF34BD8FB5A7B82 9D3E862371D2CFE5"},
      {kek192, data128, "96778B25AE6CA435 F92B5B97C050AED2 468AB8A17AD84E5D"},
      {kek256, data128, "64E8C3F9CE0F5BA2 63E9777905818A2A 93C8191E7D6E8AE7"},
      {kek192, data192, "031D33264E15D332 68F24EC260743EDC E1C6C7DDEE725A93 6BA814915C6762D2"},
      {kek256, data192, "A8F9BC1612C68B3F F6E6F4FBE30E71E4 769C8B80A32CB895 8CD5D17D6B254DA1"},
      {kek256, data256, "28C9F404C4B810F4 CBCCB35CFB87F826 3F5786E2D80ED326 CBC7F0E71A99F43B FB988B9B7A02DD21"},
  };
  for (const Case &c : cases) {
    const Bytes kek = Hex(c.kek), wrapped = Hex(c.wrapped);
    // The check block takes eight bytes: 24 wrapped bytes yield 16 of key data, 40 yield 32.
    Bytes out(wrapped.size() - 8);
    EXPECT_TRUE(AesKeyUnwrap(kek.data(), static_cast<uint32_t>(kek.size()), kDefaultIv.data(), wrapped.data(),
                             wrapped.size(), out.data()))
        << c.wrapped;
    EXPECT_EQ(out, Hex(c.keyData)) << c.wrapped;
  }
}

TEST_P(CryptoKeyUnwrap, EveryFlippedBitFailsTheCheck) {
  const Bytes kek = Hex("000102030405060708090A0B0C0D0E0F");
  const Bytes wrapped = Hex("1FA68B0A8112B447 AEF34BD8FB5A7B82 9D3E862371D2CFE5");
  // Covers all 192 bits of the 24 bytes; bit 13, for example, flips mask 0x20 in byte 1.
  for (size_t bit = 0; bit < wrapped.size() * 8; ++bit) {
    Bytes damaged = wrapped, out(16);
    damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(AesKeyUnwrap(kek.data(), 16, kDefaultIv.data(), damaged.data(), damaged.size(), out.data())) << bit;
  }
  // Intact data with an expected value that differs in its last byte only: a comparison that
  // stopped short of the eighth byte would pass here.
  Bytes out(16), otherIv(8, 0xA6);
  otherIv[7] = 0xA7;
  EXPECT_FALSE(AesKeyUnwrap(kek.data(), 16, otherIv.data(), wrapped.data(), wrapped.size(), out.data()));
}

TEST_P(CryptoKeyUnwrap, MatchesOpenSslWrapForRandomKeysAndLengths) {
  std::mt19937 rng(8);
  for (int round = 0; round < 40; ++round) {
    // Cycles through key-encryption keys of 16, 24 and 32 bytes.
    const size_t kekBytes = 16 + 8 * (round % 3);
    const size_t blocks = 2 + rng() % 16;  // up to 17 blocks wrapped, as the callers use
    const Bytes kek = RandomBytes(rng, kekBytes), keyData = RandomBytes(rng, blocks * 8), iv = RandomBytes(rng, 8);
    AES_KEY key;
    AES_set_encrypt_key(kek.data(), static_cast<int>(kekBytes * 8), &key);
    Bytes wrapped(keyData.size() + 8);
    ASSERT_EQ(AES_wrap_key(&key, iv.data(), wrapped.data(), keyData.data(), static_cast<unsigned>(keyData.size())),
              static_cast<int>(wrapped.size()));
    // In place: the output starts where the wrapped data does.
    Bytes buffer = wrapped;
    EXPECT_TRUE(AesKeyUnwrap(kek.data(), static_cast<uint32_t>(kekBytes), iv.data(), buffer.data(), buffer.size(),
                             buffer.data()));
    // The recovered key is eight bytes shorter than the buffer, so the leftover end is not
    // compared.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.end() - 8), keyData) << round;
  }
}

TEST_P(CryptoKeyUnwrap, RefusesBadShapesWithoutTouchingTheOutput) {
  const Bytes kek(32, 3), wrapped(48, 0x55);
  struct Case {
    const char *why;
    uint32_t kekLength;
    size_t wrappedLength;
  };
  // The first row claims 128 key bytes where only 32 exist, so the refusal must come before the
  // key is read. Sixteen wrapped bytes hold the check block and one key block, while RFC 3394
  // needs at least two.
  const Case cases[] = {
      {"key length in bits", 128, 24}, {"odd key length", 20, 24},   {"no key", 0, 24}, {"one key block", 32, 16},
      {"nothing wrapped", 32, 8},      {"not whole blocks", 16, 25}, {"empty", 16, 0},
  };
  for (const Case &c : cases) {
    Bytes out(48, 0xEE);
    EXPECT_FALSE(AesKeyUnwrap(kek.data(), c.kekLength, kDefaultIv.data(), wrapped.data(), c.wrappedLength, out.data()))
        << c.why;
    EXPECT_EQ(out, Bytes(48, 0xEE)) << c.why;
  }
}

}  // namespace
