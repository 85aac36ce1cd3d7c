/*
 * Checks SHA-256, HMAC-SHA256 and PBKDF2 against published vectors and against OpenSSL, on the
 * table path and, where the host has the instructions, on the sha256Ni path. The layers build on
 * each other, so a hash failure tends to show in the HMAC and PBKDF2 tests too and is best looked
 * into first. Besides matching digests, the tests pin edge rules: the carry in the length count,
 * the replacement of keys longer than a block, and the arguments PBKDF2 refuses.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "crypto/hmac_sha256.h"
#include "crypto/sha256.h"
#include "tests/crypto/path_fixture.h"

namespace {

class CryptoSha256 : public PathTest<&CryptoPaths::sha256Ni> {};
INSTANTIATE_PATHS(Crypto, CryptoSha256);

Bytes Digest(const Bytes &message) {
  Bytes out(32);
  Sha256Digest(message.data(), message.size(), out.data());
  return out;
}

TEST_P(CryptoSha256, Fips180Examples) {
  struct Case {
    Bytes message;
    const char *digest;
  };
  // The 56-byte message leaves no room for the length in its own block, so padding runs into a
  // second one. The million bytes are exactly 15625 blocks, so there the padding forms a block of
  // its own.
  const Case cases[] = {
      {Text(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {Text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {Text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {Bytes(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case &c : cases) EXPECT_EQ(Digest(c.message), Hex(c.digest)) << c.message.size() << " bytes";
}

TEST_P(CryptoSha256, MatchesOpenSslOnRandomMessagesSplitAnywhere) {
  std::mt19937 rng(1);
  // The lengths sit on both sides of the padding limit (55 and 56, then 119 and 120) and of the
  // 64-byte block edge (63 to 65, then 127 and 128). The longest, 65537, is 1024 blocks and one
  // byte.
  for (size_t length : {1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 1000u, 4099u, 65537u}) {
    const Bytes message = RandomBytes(rng, length);
    Bytes expected(32);
    SHA256(message.data(), message.size(), expected.data());
    EXPECT_EQ(Digest(message), expected) << length;
    // The same message fed in random pieces, including empty ones.
    Sha256Context context;
    Sha256Begin(&context);
    for (size_t offset = 0; offset < length;) {
      // Pieces are 0 to 149 bytes. An empty one leaves offset where it was and the loop simply
      // draws again; the cap keeps the last piece inside the message.
      const size_t piece = std::min<size_t>(rng() % 150, length - offset);
      Sha256Add(message.data() + offset, piece, &context);
      offset += piece;
    }
    Bytes pieces(32);
    Sha256End(pieces.data(), &context);
    EXPECT_EQ(pieces, expected) << length << " in pieces";
  }
}

TEST_P(CryptoSha256, LengthCountCarriesIntoTheHighHalf) {
  // 2^32 bytes cannot be hashed in a test; start a context just below the carry instead,
  // and compare with the length padding that FIPS 180-4 prescribes for it.
  Sha256Context context;
  // Begin has to come before the count is overwritten, because it sets up the whole context, the
  // count included.
  Sha256Begin(&context);
  context.lengthLow = 0xFFFFFFC0u;  // block aligned, so nothing buffered
  // One full block and three bytes more: 0xFFFFFFC0 + 67 is 0x100000003, so the low half wraps to
  // 3 and the high half becomes 1. The two halves therefore count bytes, not bits.
  const Bytes tail(64 + 3, 0x5A);
  Sha256Add(tail.data(), tail.size(), &context);
  EXPECT_EQ(context.lengthHigh, 1u);
  EXPECT_EQ(context.lengthLow, 3u);
}

// HMAC runs under the hash's flag, since the work it does is SHA-256 over the padded key and the
// message.
class CryptoHmac : public PathTest<&CryptoPaths::sha256Ni> {};
INSTANTIATE_PATHS(Crypto, CryptoHmac);

TEST_P(CryptoHmac, Rfc4231Cases) {
  struct Case {
    Bytes key, data;
    const char *mac;  // case 5 is truncated to 128 bits
  };
  // The bytes 0x01 to 0x19, counting up.
  Bytes key25;
  for (int i = 1; i <= 25; ++i) key25.push_back(static_cast<uint8_t>(i));
  const Case cases[] = {
      {Bytes(20, 0x0b), Text("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Text("Jefe"), Text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key25, Bytes(50, 0xcd), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {Bytes(20, 0x0c), Text("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {Bytes(131, 0xaa), Text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Bytes(131, 0xaa),
       Text("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
            "to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  int number = 1;
  for (const Case &c : cases) {
    Bytes mac(32);
    // The message goes before the key in this call, the reverse of the order in the Case struct
    // and in OpenSSL's HMAC.
    HmacSha256(c.data.data(), c.data.size(), c.key.data(), c.key.size(), mac.data());
    const Bytes expected = Hex(c.mac);
    // Cuts the full 32-byte result to the length of the expected value, so that the truncated case
    // compares its first 16 bytes and the others compare everything.
    mac.resize(expected.size());
    EXPECT_EQ(mac, expected) << "case " << number++;
  }
}

TEST_P(CryptoHmac, KeysAroundTheBlockSizeMatchOpenSsl) {
  std::mt19937 rng(2);
  const Bytes message = RandomBytes(rng, 100);
  // Keys shorter than the 64-byte block are padded with zeros, 64 fills the block exactly, and 65
  // and 200 are hashed first.
  for (size_t keyLength : {0u, 1u, 32u, 63u, 64u, 65u, 200u}) {
    const Bytes key = RandomBytes(rng, keyLength);
    Bytes ours(32), theirs(32);
    unsigned int theirsLength = 0;
    HmacSha256(message.data(), message.size(), key.data(), key.size(), ours.data());
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), theirs.data(),
         &theirsLength);
    EXPECT_EQ(ours, theirs) << keyLength;
  }
  // A 65-byte key is replaced by its digest, a 64-byte key is used as it is.
  const Bytes longKey = RandomBytes(rng, 65);
  Bytes digest(32), viaLong(32), viaDigest(32);
  Sha256Digest(longKey.data(), longKey.size(), digest.data());
  HmacSha256(message.data(), message.size(), longKey.data(), longKey.size(), viaLong.data());
  HmacSha256(message.data(), message.size(), digest.data(), digest.size(), viaDigest.data());
  // Both calls end up with the same 32-byte effective key, so the results must be equal. Hashing a
  // 64-byte key as well would pass this check but fail the OpenSSL comparison above.
  EXPECT_EQ(viaLong, viaDigest);
}

class CryptoPbkdf2 : public PathTest<&CryptoPaths::sha256Ni> {};
INSTANTIATE_PATHS(Crypto, CryptoPbkdf2);

// Derives length bytes and reports a refusal as a test failure. EXPECT_TRUE is needed here because
// the ASSERT macros return without a value, which does not compile in a function returning Bytes;
// after a refusal the caller still gets a buffer of the requested size.
Bytes Derive(const Bytes &password, const Bytes &salt, uint32_t iterations, size_t length) {
  Bytes out(length);
  EXPECT_TRUE(DeriveKeyPbkdf2(password.data(), password.size(), salt.data(), salt.size(), PBKDF2_PRF_HMAC_SHA256,
                              iterations, out.data(), out.size()));
  return out;
}

TEST_P(CryptoPbkdf2, PublishedSha256Vectors) {
  struct Case {
    Bytes password, salt;
    uint32_t iterations;
    const char *key;
  };
  const Case cases[] = {
      // RFC 7914, section 11.
      {Text("passwd"), Text("salt"), 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30b"
       "d509112041d3a19783"},
      {Text("Password"), Text("NaCl"), 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebba1d0"
       "78478f62b397f33c8d"},
      // The RFC 6070 inputs with SHA-256.
      {Text("password"), Text("salt"), 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
      {Text("password"), Text("salt"), 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
      {Text("password"), Text("salt"), 4096, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
      {Text("passwordPASSWORDpassword"), Text("saltSALTsaltSALTsaltSALTsaltSALTsalt"), 4096,
       "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
      {Bytes{'p', 'a', 's', 's', 0, 'w', 'o', 'r', 'd'}, Bytes{'s', 'a', 0, 'l', 't'}, 4096,
       "89b69d0516f829893c696226650a8687"},
  };
  for (const Case &c : cases) {
    // The expected value's size sets how much is derived: 64 bytes take two whole 32-byte blocks,
    // 40 take one block and a quarter of the next, and 16 take half a block.
    const Bytes expected = Hex(c.key);
    EXPECT_EQ(Derive(c.password, c.salt, c.iterations, expected.size()), expected) << c.iterations;
  }
}

TEST_P(CryptoPbkdf2, MatchesOpenSslForRandomShapes) {
  std::mt19937 rng(3);
  for (int round = 0; round < 12; ++round) {
    // Passwords run from 0 to 99 bytes, so some exceed the HMAC block and are hashed first. Salt,
    // iterations and length start at 1 because zero is refused for each of them. Up to 100 output
    // bytes means as many as four blocks, the last one cut.
    const Bytes password = RandomBytes(rng, rng() % 100);
    const Bytes salt = RandomBytes(rng, 1 + rng() % kPbkdf2SaltMax);
    const uint32_t iterations = 1 + rng() % 300;
    const size_t length = 1 + rng() % 100;
    Bytes theirs(length);
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(password.data()), static_cast<int>(password.size()), salt.data(),
                      static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                      static_cast<int>(length), theirs.data());
    EXPECT_EQ(Derive(password, salt, iterations, length), theirs) << round;
  }
  // 48 bytes: all of block 1 and the first half of block 2.
  const Bytes p = Text("pw"), s = Text("salt");
  const Bytes full = Derive(p, s, 5, 64), part = Derive(p, s, 5, 48);
  // PBKDF2 computes each block independently of the total length, so a shorter request must be a
  // prefix of a longer one.
  EXPECT_EQ(part, Bytes(full.begin(), full.begin() + 48));
}

TEST_P(CryptoPbkdf2, RefusesWhatItCannotDerive) {
  const Bytes password = Text("pw"), salt = Text("salt"), longSalt(kPbkdf2SaltMax + 1, 1);
  uint8_t out[32] = {};
  struct Case {
    const char *why;
    const void *salt;
    size_t saltLength;
    uint32_t prf, iterations;
    void *output;
    size_t outputLength;
    const void *password;
    size_t passwordLength;
  };
  // Each row spoils one thing in a call that would otherwise be accepted; 3 is the function number
  // that the successful call below passes too. The values are positional and follow the struct,
  // which puts the salt first and the password last.
  const Case cases[] = {
      {"no salt", nullptr, 4, 3, 1, out, 32, password.data(), 2},
      {"empty salt", salt.data(), 0, 3, 1, out, 32, password.data(), 2},
      {"salt beyond the work buffer", longSalt.data(), longSalt.size(), 3, 1, out, 32, password.data(), 2},
      {"unknown function", salt.data(), 4, 2, 1, out, 32, password.data(), 2},
      {"no iterations", salt.data(), 4, 3, 0, out, 32, password.data(), 2},
      {"no output", salt.data(), 4, 3, 1, nullptr, 32, password.data(), 2},
      {"empty output", salt.data(), 4, 3, 1, out, 0, password.data(), 2},
      {"password missing but counted", salt.data(), 4, 3, 1, out, 32, nullptr, 2},
  };
  for (const Case &c : cases) {
    // The password leads in the call itself, so the fields are passed in a different order from
    // the struct's.
    EXPECT_FALSE(DeriveKeyPbkdf2(c.password, c.passwordLength, c.salt, c.saltLength, c.prf, c.iterations, c.output,
                                 c.outputLength))
        << c.why;
  }
  // The longest salt the buffer holds still works, and so does an empty password.
  const Bytes longestSalt(kPbkdf2SaltMax, 7);
  // A null password is accepted only because its length is 0; the last refused row has the same
  // null pointer with a length of 2. The salt is one byte shorter than the refused longSalt, which
  // pins the limit from both sides.
  EXPECT_TRUE(DeriveKeyPbkdf2(nullptr, 0, longestSalt.data(), longestSalt.size(), 3, 2, out, sizeof out));
  Bytes theirs(32);
  PKCS5_PBKDF2_HMAC("", 0, longestSalt.data(), static_cast<int>(longestSalt.size()), 2, EVP_sha256(), 32,
                    theirs.data());
  EXPECT_EQ(Bytes(out, out + 32), theirs);
}

}  // namespace
