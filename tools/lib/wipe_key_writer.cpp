/*
 * Builds an encrypted volume's header block and its key file from passphrases and a source of
 * random bytes. The keys form a chain: MakeVolume wraps one KEK separately for each user, wraps
 * the volume key under that KEK, lays the records out in a Plist and encrypts its XML under the
 * header key, which the header block then carries. The low-level helpers report failure by an
 * empty result, and MakeVolume turns the ones it tests into its error text. Random bytes are drawn
 * in a fixed order, so with a repeatable source a moved draw changes what the later ones receive.
 */
#include "tools/lib/wipe_key_writer.h"

#include <openssl/aes.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "crypto/crc32.h"

namespace wipekey {

// A request for 0 bytes also gives an empty result, so a caller that checks compares the size with
// what it asked for.
Bytes SystemRandom(size_t n) {
  Bytes b(n);
  if (n && RAND_bytes(b.data(), static_cast<int>(n)) != 1) return {};
  return b;
}

// Lowest byte first, as the records and the header store their numbers. A field that passes the
// end makes at() throw.
void PutLe32(Bytes &b, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(offset + i) = static_cast<uint8_t>(v >> (8 * i));
}
void PutLe16(Bytes &b, size_t offset, uint16_t v) {
  b.at(offset) = static_cast<uint8_t>(v);
  b.at(offset + 1) = static_cast<uint8_t>(v >> 8);
}
// Copies all of it or nothing: a block that would pass the end leaves b unchanged. An empty block
// is a no-op.
void Put(Bytes &b, size_t offset, const Bytes &what) {
  if (offset + what.size() > b.size()) return;
  std::copy(what.begin(), what.end(), b.begin() + static_cast<ptrdiff_t>(offset));
}

Bytes Sha256(const Bytes &data) {
  Bytes d(32);
  SHA256(data.data(), data.size(), d.data());
  return d;
}

// The result is 8 bytes longer than the key, so 16 bytes become 24. kek must be an AES key of 16,
// 24 or 32 bytes, and key a multiple of 8 bytes, at least 16; otherwise the result is empty.
Bytes AesWrap(const Bytes &kek, const Bytes &key) {
  AES_KEY schedule;
  if (AES_set_encrypt_key(kek.data(), static_cast<int>(kek.size() * 8), &schedule) != 0) return {};
  Bytes out(key.size() + 8);
  const int n = AES_wrap_key(&schedule, nullptr, out.data(), key.data(), static_cast<unsigned>(key.size()));
  // The expanded schedule gives the key away as much as the key itself does, so it does not stay
  // on the stack.
  OPENSSL_cleanse(&schedule, sizeof schedule);
  return n > 0 ? out : Bytes{};
}

Bytes Pbkdf2Sha256(const std::string &passphrase, const Bytes &salt, uint32_t iterations, size_t length) {
  Bytes out(length);
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(length), out.data()) != 1)
    return {};
  return out;
}

Bytes XtsEncrypt(const Bytes &dataKey, const Bytes &plain) {
  if (dataKey.size() != 16 && dataKey.size() != 32) return {};
  Bytes key = dataKey;
  // OpenSSL takes both XTS keys as one array, the data key first and the tweak key after it. A
  // 16-byte data key therefore becomes 32 bytes, which is what AES-128-XTS expects.
  key.resize(dataKey.size() * 2, 0);
  const uint8_t tweak[16] = {};
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return {};
  Bytes out(plain.size());
  int n = 0;
  // The whole text goes through one update call because the call is the data unit; splitting it
  // would give different ciphertext. XTS adds no padding, so the output must be as long as the
  // input, which the return below checks.
  const bool ok = EVP_EncryptInit_ex(ctx, dataKey.size() == 16 ? EVP_aes_128_xts() : EVP_aes_256_xts(), nullptr,
                                     key.data(), tweak) == 1 &&
                  EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key.data(), key.size());
  return ok && static_cast<size_t>(n) == plain.size() ? out : Bytes{};
}

std::string Base64(const Bytes &data) {
  // Four characters for each started group of 3 bytes, plus the NUL that EVP_EncodeBlock writes:
  // 16 bytes need 4 * 6 + 1 = 25. The resize then drops the NUL and leaves 24.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string RandomUuidText(const RandomSource &random) {
  Bytes b = random(16);
  if (b.size() != 16) return {};
  // The high half of byte 6 is the version and the top two bits of byte 8 are the variant: 0xFF
  // becomes 0x4F in the first and 0xBF in the second.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

bool UuidTextValid(const std::string &text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// The digest is taken over the first random part, the key and the second random part, in that
// order, then hashed again digestCount - 1 times. Both random parts and the count are stored
// beside it, so whoever unwraps a key can repeat the sum and compare. The layout is the count at
// 8, the digest at 12, then the parts at 44 and 76, ending at 108; bytes 0 to 7 stay zero.
Bytes VerificationBlock(const RandomSource &random, const Bytes &key, uint32_t digestCount) {
  Bytes block(kVerificationSize, 0);
  const Bytes first = random(32), second = random(32);
  Bytes input = first;
  input.insert(input.end(), key.begin(), key.end());
  input.insert(input.end(), second.begin(), second.end());
  Bytes digest = Sha256(input);
  for (uint32_t i = 1; i < digestCount; ++i) digest = Sha256(digest);
  PutLe32(block, 8, digestCount);
  Put(block, 12, digest);
  Put(block, 44, first);
  Put(block, 76, second);
  return block;
}

// The wrapped key has the 136 bytes from 8 to 144, room for a key of up to 128 bytes with its 8
// extra. The verification block then fills 144 to 252. It is made from the unwrapped key, since it
// serves to check the result of unwrapping.
Bytes KeyWrapped(const RandomSource &random, const Bytes &unwrappingKey, const Bytes &key, uint32_t kind,
                 uint32_t digestCount) {
  Bytes record(kKeyWrappedSize, 0);
  const Bytes wrapped = AesWrap(unwrappingKey, key);
  PutLe32(record, 0, kind);
  PutLe32(record, 4, static_cast<uint32_t>(wrapped.size()));
  Put(record, 8, wrapped);
  Put(record, 144, VerificationBlock(random, key, digestCount));
  return record;
}

// The passphrase never wraps the key directly: PBKDF2 turns it and a fresh salt into the wrapping
// key. p.derivedLength must thus be an AES key size, and p.saltLength at most 16, as the salt's
// field runs from 8 to 24. p.prf is only recorded; the derivation is HMAC-SHA-256 whatever it
// holds. The salt and the iteration count are stored because the reader needs both to derive the
// same key.
Bytes PassphraseWrapped(const RandomSource &random, const std::string &passphrase, const Bytes &key,
                        const PassphraseParams &p) {
  Bytes record(kPassphraseWrappedSize, 0);
  const Bytes salt = random(p.saltLength);
  Bytes derived = Pbkdf2Sha256(passphrase, salt, p.iterations, p.derivedLength);
  const Bytes wrapped = AesWrap(derived, key);
  OPENSSL_cleanse(derived.data(), derived.size());
  PutLe32(record, 0, p.prf);
  PutLe32(record, 4, static_cast<uint32_t>(salt.size()));
  Put(record, 8, salt);
  PutLe32(record, 24, static_cast<uint32_t>(p.derivedLength));
  PutLe32(record, 28, static_cast<uint32_t>(wrapped.size()));
  Put(record, 32, wrapped);
  PutLe32(record, 168, p.iterations);
  Put(record, 176, VerificationBlock(random, key, p.digestCount));
  return record;
}

Plist Plist::Str(const std::string &s) {
  Plist p;
  p.kind = String;
  p.text = s;
  return p;
}
Plist Plist::Int(int64_t v) {
  Plist p;
  p.kind = Integer;
  p.integer = v;
  return p;
}
Plist Plist::Dat(const Bytes &b) {
  Plist p;
  p.kind = Data;
  p.data = b;
  return p;
}
Plist Plist::Arr(std::vector<Plist> items) {
  Plist p;
  p.kind = Array;
  p.elements = std::move(items);
  return p;
}
// Replaces the value where it stands, or appends it, so a key occurs once and members keep the
// order in which they were first set, which is also the order Xml writes. The returned reference
// allows chained calls.
Plist &Plist::Set(const std::string &key, Plist value) {
  for (auto &m : members)
    if (m.first == key) {
      m.second = std::move(value);
      return *this;
    }
  members.emplace_back(key, std::move(value));
  return *this;
}
Plist &Plist::Erase(const std::string &key) {
  for (auto it = members.begin(); it != members.end(); ++it)
    if (it->first == key) {
      members.erase(it);
      break;
    }
  return *this;
}
// A missing key is added as an empty dictionary. The reference points into members, so adding or
// erasing a member of the same dictionary can invalidate it.
Plist &Plist::At(const std::string &key) {
  for (auto &m : members)
    if (m.first == key) return m.second;
  members.emplace_back(key, Plist());
  return members.back().second;
}

namespace {

// Names and passphrases may hold any text; XML needs its three special characters escaped.
std::string XmlText(const std::string &s) {
  std::string out;
  for (char c : s) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

}  // namespace

// Recurses through elements or members, and reads only the field that belongs to kind. Text and
// member names are escaped; base64 and integers contain nothing that needs it.
std::string Plist::Xml() const {
  switch (kind) {
    case String:
      return "<string>" + XmlText(text) + "</string>";
    case Integer:
      return "<integer>" + std::to_string(integer) + "</integer>";
    case Data:
      return "<data>" + Base64(data) + "</data>";
    case Array: {
      std::string s = "<array>";
      for (const Plist &e : elements) s += e.Xml();
      return s + "</array>";
    }
    case Dict: {
      std::string s = "<dict>";
      for (const auto &m : members) s += "\n<key>" + XmlText(m.first) + "</key>" + m.second.Xml();
      return s + "\n</dict>";
    }
  }
  return "";
}

std::string Plist::Document() const {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + Xml() + "\n</plist>\n";
}

Bytes EncryptedHeader(const RandomSource &random, const Bytes &headerKey) {
  Bytes h = random(kHeaderSize);
  // The key starts at 176, which leaves 512 - 176 = 336 bytes for it.
  if (h.size() != kHeaderSize || headerKey.size() > kHeaderSize - 176) return {};
  h[10] = 0x10;
  h[11] = 0;
  // Stored lowest byte first, this gives 43 53 01 00: "C", "S", 1, 0.
  PutLe32(h, 88, 0x00015343);
  PutLe16(h, 168, static_cast<uint16_t>(headerKey.size()));
  PutLe16(h, 172, 2);
  Put(h, 176, headerKey);
  PutLe32(h, 4, 0xFFFFFFFF);
  // Has to come last: the checksum covers the 504 bytes from offset 8 to the end, so a later
  // change to any of them would make it wrong. The two words at 0 and 4 lie outside it.
  PutLe32(h, 0, Crc32c(h.data() + 8, kHeaderSize - 8, 0xFFFFFFFF));
  return h;
}

bool RecoveryKeyTypable(const std::string &key) { return key.find_first_of("1lS") == std::string::npos; }

namespace {

// The loader's property-list reader decodes no entities, so a name that XML would have to
// escape is written in the data form, whose bytes reach the name comparison unchanged.
Plist UserNames(const std::string &name) {
  if (name.find_first_of("&<>") == std::string::npos) return Plist::Str(name);
  return Plist::Arr({Plist::Dat(Bytes(name.begin(), name.end()))});
}

// What is wrapped for the user is the KEK and not the volume key, so all users reach the same
// volume key through one shared record. KeyEncryptingKeyIdent names that KEK here and in the
// volume key's entry, which ties the two together.
Plist PassphraseUser(const RandomSource &random, int64_t type, const std::string &ident, const std::string &name,
                     const std::string &passphrase, const Volume &v, uint32_t iterations) {
  PassphraseParams params;
  params.iterations = iterations;
  Plist user;
  user.Set("UserType", Plist::Int(type))
      .Set("UserIdent", Plist::Str(ident))
      .Set("UserNamesData", UserNames(name))
      .Set("PassphraseWrappedKEKStruct", Plist::Dat(PassphraseWrapped(random, passphrase, v.kek, params)))
      .Set("WrapVersion", Plist::Int(1))
      .Set("KeyEncryptingKeyIdent", Plist::Str(v.kekIdent));
  return user;
}

Plist ExternalKeyUser(const RandomSource &random, const Volume &v) {
  Plist props;
  props.Set("revert-user-version", Plist::Int(1));
  Plist user;
  user.Set("UserType", Plist::Int(kExternalUser))
      .Set("UserIdent", Plist::Str(RandomUuidText(random)))
      .Set("ExternalKeyProps", props)
      .Set("KeyWrappedKEKStruct", Plist::Dat(KeyWrapped(random, Bytes(16, 0), v.kek)))
      .Set("WrapperVersion", Plist::Int(1))
      .Set("KeyEncryptingKeyIdent", Plist::Str(v.kekIdent));
  return user;
}

}  // namespace

// The spec is checked before any random bytes are drawn, so a refused one returns with only error
// set. Callers must test ok() before using the other fields.
Volume MakeVolume(const RandomSource &random, const VolumeSpec &spec) {
  Volume v;
  if (spec.users.empty() && spec.recoveryKey.empty() && !spec.externalKey) {
    v.error = "a volume needs at least one user";
    return v;
  }
  if (spec.headerKeyLength != 16 && spec.headerKeyLength != 32) {
    v.error = "the header key must be 16 or 32 bytes";
    return v;
  }
  // The KEK is itself the AES key that wraps the volume key, hence the three AES key sizes.
  if (spec.kekLength != 16 && spec.kekLength != 24 && spec.kekLength != 32) {
    v.error = "the KEK must be 16, 24 or 32 bytes";
    return v;
  }
  if (!spec.recoveryKey.empty() && !RecoveryKeyTypable(spec.recoveryKey)) {
    v.error = "a recovery key cannot hold \"1\", \"l\" or \"S\": the loader reads them as \"L\", \"L\" and \"5\"";
    return v;
  }
  if (!spec.volumeKey.empty() && spec.volumeKey.size() != 16) {
    v.error = "the volume key must be 16 bytes";
    return v;
  }
  if (!spec.volumeIdent.empty() && !UuidTextValid(spec.volumeIdent)) {
    v.error = "the volume identifier must be a UUID, 8-4-4-4-12 hexadecimal digits";
    return v;
  }
  v.headerKey = random(spec.headerKeyLength);
  v.kek = random(spec.kekLength);
  v.volumeKey = spec.volumeKey.empty() ? random(16) : spec.volumeKey;
  v.kekIdent = RandomUuidText(random);
  v.volumeIdent = spec.volumeIdent.empty() ? RandomUuidText(random) : spec.volumeIdent;
  // A random source that fails gives too few bytes; the sizes are compared here, before a record
  // is built on such a key.
  if (v.headerKey.size() != spec.headerKeyLength || v.kek.size() != spec.kekLength || v.volumeKey.size() != 16 ||
      v.kekIdent.empty() || v.volumeIdent.empty()) {
    v.error = "no random bytes";
    return v;
  }

  std::vector<Plist> users;
  for (const VolumeSpec::User &u : spec.users) {
    // Noted as each user is made, so userIdents[i] belongs to spec.users[i].
    v.userIdents.push_back(RandomUuidText(random));
    users.push_back(
        PassphraseUser(random, kOrdinaryUser, v.userIdents.back(), u.name, u.passphrase, v, spec.iterations));
  }
  if (!spec.recoveryKey.empty()) {
    v.recoveryIdent = RandomUuidText(random);
    users.push_back(PassphraseUser(random, kRecoveryUser, v.recoveryIdent, "", spec.recoveryKey, v, spec.iterations));
  }
  if (spec.externalKey) users.push_back(ExternalKeyUser(random, v));

  Plist volumeKey;
  volumeKey.Set("KeyEncryptingKeyIdent", Plist::Str(v.kekIdent))
      .Set("KEKWrappedVolumeKeyStruct", Plist::Dat(KeyWrapped(random, v.kek, v.volumeKey)))
      .Set("WrapVersion", Plist::Int(1))
      .Set("VolumeKeyIdent", Plist::Str(v.volumeIdent));
  Plist root;
  root.Set("CryptoUsers", Plist::Arr(std::move(users)));
  root.Set("WrappedVolumeKeys", Plist::Arr({volumeKey}));

  const std::string text = root.Document();
  // The same header key encrypts the list and goes into the header below, so wipeKey and header
  // are a pair: one from another call would not open the other.
  v.wipeKey = XtsEncrypt(v.headerKey, Bytes(text.begin(), text.end()));
  v.header = EncryptedHeader(random, v.headerKey);
  if (v.wipeKey.empty() || v.header.empty()) v.error = "OpenSSL could not encrypt the wipe-key file";
  return v;
}

}  // namespace wipekey
