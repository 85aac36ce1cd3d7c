// Writes what the loader's unlock reads: wrapped-key records, the wipe-key property list
// encrypted under the volume-header key, and the 512-byte encrypted-volume header. The
// wrapping, key derivation and encryption are OpenSSL's; the random bytes come from the
// caller, so that tests can be repeatable and the tool can use the system's generator.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace wipekey {

using Bytes = std::vector<uint8_t>;
using RandomSource = std::function<Bytes(size_t)>;

// Bytes from the operating system's generator (OpenSSL's RAND_bytes); empty on failure.
Bytes SystemRandom(size_t n);

constexpr size_t kHeaderSize = 512;
constexpr size_t kKeyWrappedSize = 252;
constexpr size_t kPassphraseWrappedSize = 284;
constexpr size_t kVerificationSize = 108;
constexpr int64_t kOrdinaryUser = 0x10060002;
constexpr int64_t kRecoveryUser = 0x10010005;
constexpr int64_t kExternalUser = 0x20080007;

void PutLe32(Bytes &b, size_t offset, uint32_t v);
void PutLe16(Bytes &b, size_t offset, uint16_t v);
void Put(Bytes &b, size_t offset, const Bytes &what);

Bytes Sha256(const Bytes &data);
// RFC 3394 with the default initial value; empty when OpenSSL refuses.
Bytes AesWrap(const Bytes &kek, const Bytes &key);
Bytes Pbkdf2Sha256(const std::string &passphrase, const Bytes &salt, uint32_t iterations, size_t length);
// One XTS data unit with a zero tweak value and an all-zero tweak key of the data key's
// length (16 or 32 bytes); empty when OpenSSL refuses (units under 16 bytes).
Bytes XtsEncrypt(const Bytes &dataKey, const Bytes &plain);
std::string Base64(const Bytes &data);
// A random version-4 UUID as 8-4-4-4-12 upper-case text.
std::string RandomUuidText(const RandomSource &random);
// 8-4-4-4-12 hexadecimal digits, either case.
bool UuidTextValid(const std::string &text);

// The 108-byte block the loader checks an unwrapped key against.
Bytes VerificationBlock(const RandomSource &random, const Bytes &key, uint32_t digestCount = 1);
// 252 bytes: key wrapped under unwrappingKey.
Bytes KeyWrapped(const RandomSource &random, const Bytes &unwrappingKey, const Bytes &key, uint32_t kind = 0x10,
                 uint32_t digestCount = 1);

struct PassphraseParams {
  uint32_t prf = 3;  // HMAC-SHA-256
  size_t saltLength = 16;
  size_t derivedLength = 16;
  uint32_t iterations = 1000;
  uint32_t digestCount = 1;
};
// 284 bytes: key wrapped under PBKDF2-HMAC-SHA-256 of passphrase.
Bytes PassphraseWrapped(const RandomSource &random, const std::string &passphrase, const Bytes &key,
                        const PassphraseParams &p = {});

// The property-list subset a wipe-key file needs, written as XML.
struct Plist {
  enum Kind { Dict, Array, String, Integer, Data } kind = Dict;
  std::string text;
  int64_t integer = 0;
  Bytes data;
  std::vector<std::pair<std::string, Plist>> members;
  std::vector<Plist> elements;

  static Plist Str(const std::string &s);
  static Plist Int(int64_t v);
  static Plist Dat(const Bytes &b);
  static Plist Arr(std::vector<Plist> items = {});
  Plist &Set(const std::string &key, Plist value);
  Plist &Erase(const std::string &key);
  Plist &At(const std::string &key);
  std::string Xml() const;
  std::string Document() const;
};

// The 512-byte header: block type 0x10, signature "CS",1,0 with its CRC-32C, encryption
// type 2 and the volume-header key; the fields the loader does not read hold noise.
Bytes EncryptedHeader(const RandomSource &random, const Bytes &headerKey);

// A whole wipe-key file from passphrases, with one volume key under the KEK.
struct VolumeSpec {
  struct User {
    std::string name, passphrase;
  };
  std::vector<User> users;
  std::string recoveryKey;   // empty: no recovery-key user
  bool externalKey = false;  // a user whose KEK unwraps under the all-zero key
  uint32_t iterations = 1000;
  size_t headerKeyLength = 16;
  size_t kekLength = 16;
  // The volume key and its identifier, for a hibernation image that must be made to match;
  // empty: fresh random ones.
  Bytes volumeKey;
  std::string volumeIdent;
};

struct Volume {
  Bytes header;   // for the last block of the encrypted partition
  Bytes wipeKey;  // the encrypted property list
  Bytes headerKey, kek, volumeKey;
  std::string kekIdent, volumeIdent, recoveryIdent;
  std::vector<std::string> userIdents;  // in the order of VolumeSpec::users
  std::string error;                    // empty on success
  bool ok() const { return error.empty(); }
};

Volume MakeVolume(const RandomSource &random, const VolumeSpec &spec);

// The loader turns a typed "1" or "l" into "L" and "S" into "5" before it tries a
// recovery key, so a key holding one of those could never be typed: false for such a key.
bool RecoveryKeyTypable(const std::string &key);

}  // namespace wipekey
