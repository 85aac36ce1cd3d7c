/*
 * Checks incremental MD5 against the RFC 1321 suite and OpenSSL, and that finishing a digest wipes
 * its context. The digest comparisons share one helper, which runs Begin, Add and End in that
 * order.
 */
#include <openssl/evp.h>

#include "crypto/md5.h"
#include "tests/crypto/path_fixture.h"

namespace {

Bytes Md5Of(const Bytes &message, std::mt19937 *split = nullptr) {
  Md5Context context;
  Md5Begin(&context);
  for (size_t offset = 0; offset < message.size();) {
    // A random piece is 0 to 129 bytes, so it can be empty or cross several 64-byte block edges.
    // The cap on the remaining bytes makes the loop end exactly at the message's end.
    const size_t piece = split ? std::min<size_t>((*split)() % 130, message.size() - offset) : message.size();
    Md5Add(&context, message.data() + offset, piece);
    offset += piece;
  }
  Bytes digest(16);
  Md5End(digest.data(), &context);
  return digest;
}

TEST(CryptoMd5, Rfc1321TestSuite) {
  struct Case {
    const char *message, *digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case &c : cases) EXPECT_EQ(Md5Of(Text(c.message)), Hex(c.digest)) << c.message;
}

TEST(CryptoMd5, MatchesOpenSslInRandomPieces) {
  std::mt19937 rng(9);
  // Padding adds one byte and an eight-byte length: 55 bytes still fit one block, 56 spill into a
  // second, and 119 and 120 repeat this one block later.
  for (size_t length : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 1000u, 70000u}) {
    const Bytes message = RandomBytes(rng, length);
    Bytes theirs(16);
    unsigned int n = 0;
    EVP_Digest(message.data(), message.size(), theirs.data(), &n, EVP_md5(), nullptr);
    EXPECT_EQ(Md5Of(message, &rng), theirs) << length;
  }
}

TEST(CryptoMd5, EndLeavesTheContextZero) {
  Md5Context context;
  Md5Begin(&context);
  Md5Add(&context, "some bytes", 10);
  uint8_t digest[16];
  Md5End(digest, &context);
  // The comparison spans the whole object, so any byte left unwiped fails it.
  const Bytes zeros(sizeof context, 0);
  EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(&context), reinterpret_cast<uint8_t *>(&context) + sizeof context),
            zeros);
}

}  // namespace
