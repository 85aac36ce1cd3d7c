// The wrapped-key records: OpenSSL wraps and derives, the loader unwraps and verifies,
// and every length the record carries is held to its field.
#include "tests/unlock/unlock_fixture.h"
#include "unlock/key_records.h"

namespace {

using namespace unlock_test;

// Copies exactly length bytes, so comparing the result with an expected key checks the reported
// length as well as the bytes.
Bytes KeyOf(const UnwrappedKey &k) { return Bytes(k.key, k.key + k.length); }

// The unwrapping key's length comes from the vector, which lets a test hand in a length that is no
// AES key size, such as 20 bytes. The record's own size goes along too, so that a shortened record
// can be told from a whole one.
bool UnwrapWith(const Bytes &unwrappingKey, const Bytes &record, UnwrappedKey *out) {
  return UnwrapKeyWrappedRecord(unwrappingKey.data(), static_cast<UINT32>(unwrappingKey.size()), record.data(),
                                record.size(), out);
}

bool UnwrapWith(const std::string &passphrase, const Bytes &record, UnwrappedKey *out) {
  return UnwrapPassphraseRecord(passphrase.data(), passphrase.size(), record.data(), record.size(), out);
}

// Looks at the whole object, not only the first length bytes: key bytes beyond a short key and the
// length and kind themselves must be zero as well.
bool AllZero(const UnwrappedKey &k) {
  const auto *p = reinterpret_cast<const uint8_t *>(&k);
  return std::all_of(p, p + sizeof k, [](uint8_t b) { return b == 0; });
}

// The expected digest is made for a given count and then only the count in the block is changed.
// The block holds the count at offset 8, the 32-byte digest at 12 to 43 and the salt from 44 on.
TEST(UnlockKeyRecords, VerificationRepeatsTheDigestAsCounted) {
  std::mt19937 rng(11);
  const Bytes key = RandomBytes(rng, 32);
  for (uint32_t count : {1u, 2u, 5u}) {
    Bytes block = VerificationBlock(rng, key, count);
    // Points into the vector's buffer, so the later edits of block are seen through v. The vector
    // must not be resized while v is in use.
    const auto *v = reinterpret_cast<const KeyVerificationBlock *>(block.data());
    EXPECT_TRUE(VerifyUnwrappedKey(v, key.data(), key.size())) << count;
    // One digest more or fewer is another digest.
    PutLe32(block, 8, count + 1);
    EXPECT_FALSE(VerifyUnwrappedKey(v, key.data(), key.size())) << count;
    // A count of 1 is left out here: one less is 0, which also means a single digest and would
    // still verify.
    if (count > 1) {
      PutLe32(block, 8, count - 1);
      EXPECT_FALSE(VerifyUnwrappedKey(v, key.data(), key.size())) << count;
    }
  }
  // Counts 0 and 1 both mean a single digest.
  Bytes block = VerificationBlock(rng, key, 1);
  PutLe32(block, 8, 0);
  EXPECT_TRUE(VerifyUnwrappedKey(reinterpret_cast<const KeyVerificationBlock *>(block.data()), key.data(), key.size()));
  // Another key, one key byte fewer, another salt.
  const auto *v = reinterpret_cast<const KeyVerificationBlock *>(block.data());
  Bytes other = key;
  // Changes one bit in the last of the 32 bytes, so a digest that left out the end of the key
  // would be noticed.
  other[31] ^= 0x40;
  EXPECT_FALSE(VerifyUnwrappedKey(v, other.data(), other.size()));
  EXPECT_FALSE(VerifyUnwrappedKey(v, key.data(), key.size() - 1));
  // The first byte after the digest, 12 + 32 = 44. The key passed below is the right one again, so
  // the refusal can only come from the salt.
  block[44] ^= 1;
  EXPECT_FALSE(VerifyUnwrappedKey(v, key.data(), key.size()));
}

TEST(UnlockKeyRecords, KeyWrappedRecordGivesKindAndKeyOfEveryLength) {
  std::mt19937 rng(12);
  for (size_t kekLength : {16u, 24u, 32u}) {
    for (size_t keyLength : {16u, 24u, 32u, 64u, 128u}) {
      const Bytes kek = RandomBytes(rng, kekLength), key = RandomBytes(rng, keyLength);
      // The last argument follows the key length through 1, 2 and 3: length 16 gives 1 + 1 = 2, 24
      // gives 1 + 0 = 1 and 32 gives 1 + 2 = 3.
      const Bytes record = KeyWrapped(rng, kek, key, 0xA5C30010, 1 + keyLength % 3);
      UnwrappedKey out;
      ASSERT_TRUE(UnwrapWith(kek, record, &out)) << kekLength << " " << keyLength;
      EXPECT_EQ(out.kind, 0xA5C30010u);
      EXPECT_EQ(KeyOf(out), key);
    }
  }
}

TEST(UnlockKeyRecords, KeyWrappedRecordRefusals) {
  std::mt19937 rng(13);
  const Bytes kek = RandomBytes(rng, 16), key = RandomBytes(rng, 16);
  const Bytes good = KeyWrapped(rng, kek, key);
  // A case may spoil the record, the unwrapping key or both, and ignores the argument it leaves
  // alone.
  struct Case {
    const char *what;
    std::function<void(Bytes &record, Bytes &unwrappingKey)> spoil;
  };
  // The wrapped length is at offset 4, the wrapped bytes fill 8 to 143 and the verification block
  // starts at 144. AES key wrap adds 8 bytes, so the 16-byte key here has a true wrapped length of
  // 24. 23 and 25 are no multiples of 8, and 137 and 144 exceed the 136-byte field. 0xFFFFFFF8 is
  // a multiple of 8, so only a bound that does not wrap around stops it.
  const Case cases[] = {
      {"another unwrapping key", [](Bytes &, Bytes &k) { k[0] ^= 1; }},
      {"an unwrapping key of 20 bytes", [](Bytes &, Bytes &k) { k.resize(20, 0); }},
      {"a flipped wrapped byte fails the integrity check", [](Bytes &r, Bytes &) { r[8 + 13] ^= 0x10; }},
      {"a flipped expected digest", [](Bytes &r, Bytes &) { r[144 + 12 + 31] ^= 1; }},
      {"one byte short of the record", [](Bytes &r, Bytes &) { r.pop_back(); }},
      {"empty", [](Bytes &r, Bytes &) { r.clear(); }},
      {"wrapped length 16", [](Bytes &r, Bytes &) { PutLe32(r, 4, 16); }},
      {"wrapped length 0", [](Bytes &r, Bytes &) { PutLe32(r, 4, 0); }},
      {"wrapped length 23", [](Bytes &r, Bytes &) { PutLe32(r, 4, 23); }},
      {"wrapped length 25", [](Bytes &r, Bytes &) { PutLe32(r, 4, 25); }},
      {"wrapped length 137", [](Bytes &r, Bytes &) { PutLe32(r, 4, 137); }},
      {"wrapped length 144", [](Bytes &r, Bytes &) { PutLe32(r, 4, 144); }},
      {"wrapped length 0xFFFFFFF8", [](Bytes &r, Bytes &) { PutLe32(r, 4, 0xFFFFFFF8); }},
  };
  for (const Case &c : cases) {
    Bytes record = good, unwrappingKey = kek;
    c.spoil(record, unwrappingKey);
    UnwrappedKey out;
    // Filled with a non-zero pattern first, so that the zero check below shows the refusal cleared
    // the object rather than that it was zero already.
    std::memset(&out, 0x5A, sizeof out);
    EXPECT_FALSE(UnwrapWith(unwrappingKey, record, &out)) << c.what;
    EXPECT_TRUE(AllZero(out)) << c.what << ": a refused unwrap leaves nothing behind";
  }
  // A longer data item is read as its first 252 bytes.
  Bytes longer = good;
  // Adds 300 - 252 = 48 bytes of 0xEE, which must affect neither the key nor its verification.
  longer.resize(300, 0xEE);
  UnwrappedKey out;
  EXPECT_TRUE(UnwrapWith(kek, longer, &out));
  EXPECT_EQ(KeyOf(out), key);
}

TEST(UnlockKeyRecords, WrappedLengthBoundsAreThoseOfTheField) {
  std::mt19937 rng(14);
  const Bytes kek = RandomBytes(rng, 32);
  // 136 bytes wrapped is the longest the field holds: a 128-byte key.
  const Bytes longest = RandomBytes(rng, 128), shortest = RandomBytes(rng, 16);
  UnwrappedKey out;
  EXPECT_TRUE(UnwrapWith(kek, KeyWrapped(rng, kek, longest), &out));
  EXPECT_EQ(KeyOf(out), longest);
  // Unwraps into the object that still holds the 128-byte key: a length left over from it would
  // make KeyOf return more than 16 bytes.
  EXPECT_TRUE(UnwrapWith(kek, KeyWrapped(rng, kek, shortest), &out));
  EXPECT_EQ(KeyOf(out), shortest);
}

TEST(UnlockKeyRecords, PassphraseRecordDerivesWithEveryKeyLength) {
  std::mt19937 rng(15);
  const Bytes kek = RandomBytes(rng, 16);
  for (size_t derived : {16u, 24u, 32u}) {
    for (size_t salt : {1u, 8u, 16u}) {
      PassphraseParams p;
      p.derivedLength = derived;
      p.saltLength = salt;
      // Gives each pair of lengths its own count, from 1 + 16 * 1 = 17 up to 1 + 32 * 16 = 513,
      // except where two products are equal.
      p.iterations = 1 + static_cast<uint32_t>(derived * salt);
      // The passphrase has a two-byte UTF-8 character, so its length is counted in bytes, not in
      // characters.
      const Bytes record = PassphraseWrapped(rng, "pa\xC3\x9F phrase", kek, p);
      UnwrappedKey out;
      ASSERT_TRUE(UnwrapWith(std::string("pa\xC3\x9F phrase"), record, &out)) << derived << " " << salt;
      EXPECT_EQ(KeyOf(out), kek);
      EXPECT_EQ(out.kind, 0u);
    }
  }
  // An empty passphrase is a passphrase too.
  const Bytes record = PassphraseWrapped(rng, "", kek);
  UnwrappedKey out;
  EXPECT_TRUE(UnwrapWith(std::string(), record, &out));
  EXPECT_EQ(KeyOf(out), kek);
}

TEST(UnlockKeyRecords, PassphraseRecordRefusals) {
  std::mt19937 rng(16);
  const Bytes kek = RandomBytes(rng, 16);
  const std::string passphrase = "hunter2";
  const Bytes good = PassphraseWrapped(rng, passphrase, kek);
  struct Case {
    const char *what;
    std::function<void(Bytes &record, std::string &passphrase)> spoil;
  };
  // Offset 0 holds the function code, 4 the salt length, 8 to 23 the salt, 24 the derived-key
  // length, 28 the wrapped length, 32 to 167 the wrapped bytes, 168 the iteration count and 176
  // the verification block. Some spoiled values are acceptable in themselves, such as a derived
  // length of 24 or 999 iterations; they give another derived key, so the unwrapping has to refuse
  // them.
  const Case cases[] = {
      {"another passphrase", [](Bytes &, std::string &p) { p = "hunter3"; }},
      {"a prefix of the passphrase", [](Bytes &, std::string &p) { p.pop_back(); }},
      {"pseudo-random function code 2", [](Bytes &r, std::string &) { PutLe32(r, 0, 2); }},
      {"pseudo-random function code 4", [](Bytes &r, std::string &) { PutLe32(r, 0, 4); }},
      {"salt length 0", [](Bytes &r, std::string &) { PutLe32(r, 4, 0); }},
      {"salt length 15", [](Bytes &r, std::string &) { PutLe32(r, 4, 15); }},
      {"salt length 17", [](Bytes &r, std::string &) { PutLe32(r, 4, 17); }},
      {"salt length 0xFFFFFFFF", [](Bytes &r, std::string &) { PutLe32(r, 4, 0xFFFFFFFF); }},
      {"a changed salt byte", [](Bytes &r, std::string &) { r[8 + 15] ^= 1; }},
      {"derived-key length 0", [](Bytes &r, std::string &) { PutLe32(r, 24, 0); }},
      {"derived-key length 15", [](Bytes &r, std::string &) { PutLe32(r, 24, 15); }},
      {"derived-key length 17", [](Bytes &r, std::string &) { PutLe32(r, 24, 17); }},
      {"derived-key length 24 for a 16-byte derivation", [](Bytes &r, std::string &) { PutLe32(r, 24, 24); }},
      {"derived-key length 33", [](Bytes &r, std::string &) { PutLe32(r, 24, 33); }},
      {"derived-key length 4096", [](Bytes &r, std::string &) { PutLe32(r, 24, 4096); }},
      {"wrapped length 16", [](Bytes &r, std::string &) { PutLe32(r, 28, 16); }},
      {"wrapped length 137", [](Bytes &r, std::string &) { PutLe32(r, 28, 137); }},
      {"wrapped length 144", [](Bytes &r, std::string &) { PutLe32(r, 28, 144); }},
      {"wrapped length 31", [](Bytes &r, std::string &) { PutLe32(r, 28, 31); }},
      {"a flipped wrapped byte fails the integrity check", [](Bytes &r, std::string &) { r[32 + 20] ^= 0x80; }},
      {"iteration count 0", [](Bytes &r, std::string &) { PutLe32(r, 168, 0); }},
      {"another iteration count", [](Bytes &r, std::string &) { PutLe32(r, 168, 999); }},
      {"a flipped second salt of the verification", [](Bytes &r, std::string &) { r[176 + 76] ^= 1; }},
      {"one byte short of the record", [](Bytes &r, std::string &) { r.pop_back(); }},
  };
  for (const Case &c : cases) {
    // Each case starts from fresh copies, so one case's damage does not carry over and hide what
    // the next one tests.
    Bytes record = good;
    std::string typed = passphrase;
    c.spoil(record, typed);
    UnwrappedKey out;
    std::memset(&out, 0x5A, sizeof out);
    EXPECT_FALSE(UnwrapWith(typed, record, &out)) << c.what;
    EXPECT_TRUE(AllZero(out)) << c.what;
  }
}

TEST(UnlockKeyRecords, PassphraseRecordWithDigestCounts) {
  std::mt19937 rng(17);
  const Bytes kek = RandomBytes(rng, 32);
  for (uint32_t count : {0u, 1u, 3u}) {
    PassphraseParams p;
    // The record for count 0 is made with one digest, and the stored count is then set to 0 at 176
    // + 8. It must still verify, since both counts mean the same.
    p.digestCount = count == 0 ? 1 : count;
    Bytes record = PassphraseWrapped(rng, "x", kek, p);
    if (count == 0) PutLe32(record, 176 + 8, 0);
    UnwrappedKey out;
    EXPECT_TRUE(UnwrapWith(std::string("x"), record, &out)) << count;
    EXPECT_EQ(KeyOf(out), kek);
  }
}

}  // namespace
