// Fixtures for the unlock tests: wrapped-key records, wipe-key property lists and encrypted
// volume headers written with OpenSSL (the peer whose wrapping, key derivation and XTS the
// loader must undo), and a GPT disk whose first partition is the physical volume and whose
// second is the boot volume holding the wipe-key file.
#pragma once
#include <openssl/aes.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "firmware/file.h"
#include "firmware/memory.h"
#include "plist/plist.h"
#include "tests/support/sim_test.h"
#include "unlock/unlock_state.h"

namespace unlock_test {

using Bytes = std::vector<uint8_t>;

inline Bytes RandomBytes(std::mt19937 &rng, size_t n) {
  Bytes b(n);
  for (auto &x : b) x = static_cast<uint8_t>(rng());
  return b;
}

inline void PutLe32(Bytes &b, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(offset + i) = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutLe16(Bytes &b, size_t offset, uint16_t v) {
  b.at(offset) = static_cast<uint8_t>(v);
  b.at(offset + 1) = static_cast<uint8_t>(v >> 8);
}
inline void Put(Bytes &b, size_t offset, const Bytes &what) {
  std::copy(what.begin(), what.end(), b.begin() + static_cast<ptrdiff_t>(offset));
}

// ---- OpenSSL as the writer ------------------------------------------------------------

inline Bytes Sha256(const Bytes &data) {
  Bytes d(32);
  SHA256(data.data(), data.size(), d.data());
  return d;
}

// RFC 3394 with the default initial value.
inline Bytes OpenSslWrap(const Bytes &kek, const Bytes &key) {
  AES_KEY schedule;
  AES_set_encrypt_key(kek.data(), static_cast<int>(kek.size() * 8), &schedule);
  Bytes out(key.size() + 8);
  const int n = AES_wrap_key(&schedule, nullptr, out.data(), key.data(), static_cast<unsigned>(key.size()));
  return n > 0 ? out : Bytes{};
}

inline Bytes OpenSslPbkdf2(const std::string &passphrase, const Bytes &salt, uint32_t iterations, size_t length) {
  Bytes out(length);
  PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(), static_cast<int>(salt.size()),
                    static_cast<int>(iterations), EVP_sha256(), static_cast<int>(length), out.data());
  return out;
}

// One XTS data unit with a zero tweak value and an all-zero tweak key of the data key's
// length. OpenSSL knows XTS with 16- and 32-byte keys and units of 16 bytes or more.
inline Bytes OpenSslXtsEncrypt(const Bytes &dataKey, const Bytes &plain) {
  Bytes key = dataKey;
  key.resize(dataKey.size() * 2, 0);
  const uint8_t tweak[16] = {};
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, dataKey.size() == 16 ? EVP_aes_128_xts() : EVP_aes_256_xts(), nullptr, key.data(), tweak);
  Bytes out(plain.size());
  int n = 0;
  const int ok = EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  return ok == 1 && static_cast<size_t>(n) == plain.size() ? out : Bytes{};
}

inline std::string Base64(const Bytes &data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// ---- records ------------------------------------------------------------------------

// The 108-byte verification block for key: random salts, the digest repeated as counted.
inline Bytes VerificationBlock(std::mt19937 &rng, const Bytes &key, uint32_t digestCount) {
  Bytes block(108, 0);
  const Bytes first = RandomBytes(rng, 32), second = RandomBytes(rng, 32);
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

// 252 bytes: key wrapped under unwrappingKey.
inline Bytes KeyWrapped(std::mt19937 &rng, const Bytes &unwrappingKey, const Bytes &key, uint32_t kind = 0x10,
                        uint32_t digestCount = 1) {
  Bytes record(252, 0);
  const Bytes wrapped = OpenSslWrap(unwrappingKey, key);
  PutLe32(record, 0, kind);
  PutLe32(record, 4, static_cast<uint32_t>(wrapped.size()));
  Put(record, 8, wrapped);
  Put(record, 144, VerificationBlock(rng, key, digestCount));
  return record;
}

struct PassphraseParams {
  uint32_t prf = 3;
  size_t saltLength = 16;
  size_t derivedLength = 16;
  uint32_t iterations = 1000;
  uint32_t digestCount = 1;
};

// 284 bytes: key wrapped under PBKDF2-HMAC-SHA-256 of passphrase.
inline Bytes PassphraseWrapped(std::mt19937 &rng, const std::string &passphrase, const Bytes &key,
                               const PassphraseParams &p = {}) {
  Bytes record(284, 0);
  const Bytes salt = RandomBytes(rng, p.saltLength);
  const Bytes wrapped = OpenSslWrap(OpenSslPbkdf2(passphrase, salt, p.iterations, p.derivedLength), key);
  PutLe32(record, 0, p.prf);
  PutLe32(record, 4, static_cast<uint32_t>(salt.size()));
  Put(record, 8, salt);
  PutLe32(record, 24, static_cast<uint32_t>(p.derivedLength));
  PutLe32(record, 28, static_cast<uint32_t>(wrapped.size()));
  Put(record, 32, wrapped);
  PutLe32(record, 168, p.iterations);
  Put(record, 176, VerificationBlock(rng, key, p.digestCount));
  return record;
}

// ---- property lists --------------------------------------------------------------------

struct Plist {
  enum Kind { Dict, Array, String, Integer, Data } kind = Dict;
  std::string text;
  int64_t integer = 0;
  Bytes data;
  std::vector<std::pair<std::string, Plist>> members;
  std::vector<Plist> elements;

  static Plist Str(const std::string &s) {
    Plist p;
    p.kind = String;
    p.text = s;
    return p;
  }
  static Plist Int(int64_t v) {
    Plist p;
    p.kind = Integer;
    p.integer = v;
    return p;
  }
  static Plist Dat(const Bytes &b) {
    Plist p;
    p.kind = Data;
    p.data = b;
    return p;
  }
  static Plist Arr(std::vector<Plist> items = {}) {
    Plist p;
    p.kind = Array;
    p.elements = std::move(items);
    return p;
  }
  Plist &Set(const std::string &key, Plist value) {
    for (auto &m : members)
      if (m.first == key) {
        m.second = std::move(value);
        return *this;
      }
    members.emplace_back(key, std::move(value));
    return *this;
  }
  Plist &Erase(const std::string &key) {
    for (auto it = members.begin(); it != members.end(); ++it)
      if (it->first == key) {
        members.erase(it);
        break;
      }
    return *this;
  }
  Plist &At(const std::string &key) {
    for (auto &m : members)
      if (m.first == key) return m.second;
    members.emplace_back(key, Plist());
    return members.back().second;
  }
  std::string Xml() const {
    switch (kind) {
      case String: return "<string>" + text + "</string>";
      case Integer: return "<integer>" + std::to_string(integer) + "</integer>";
      case Data: return "<data>" + Base64(data) + "</data>";
      case Array: {
        std::string s = "<array>";
        for (const Plist &e : elements) s += e.Xml();
        return s + "</array>";
      }
      case Dict: {
        std::string s = "<dict>";
        for (const auto &m : members) s += "\n<key>" + m.first + "</key>" + m.second.Xml();
        return s + "\n</dict>";
      }
    }
    return "";
  }
  std::string Document() const {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + Xml() + "\n</plist>\n";
  }
};

// ---- a wipe-key file and its keys ---------------------------------------------------------

constexpr int64_t kOrdinaryUser = 0x10060002;
constexpr int64_t kRecoveryUser = 0x10010005;
constexpr int64_t kExternalUser = 0x20080007;

inline const std::string kKekIdent = "5E1F0C2A-77B4-4C91-A0D3-9B8E2F61C4A7";
inline const std::string kAliceIdent = "0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9";
inline const std::string kRecoveryIdent = "F0E1D2C3-B4A5-4697-8879-6A5B4C3D2E1F";
inline const std::string kExternalIdent = "11111111-2222-4333-8444-555555555555";
inline const std::string kVolumeIdent = "3C4D5E6F-7081-4293-A4B5-C6D7E8F90A1B";
inline const std::string kSecondVolumeIdent = "9A8B7C6D-5E4F-4031-9213-0F1E2D3C4B5A";
inline const std::string kAlicePassword = "correct horse";
inline const std::string kRecoveryKey = "ABCD-EFGH-JKLM-NPQR-TUVW-XYZ2";

struct WipeKeyKeys {
  Bytes kek, volumeKey, secondVolumeKey;
  explicit WipeKeyKeys(std::mt19937 &rng)
      : kek(RandomBytes(rng, 16)), volumeKey(RandomBytes(rng, 16)), secondVolumeKey(RandomBytes(rng, 32)) {}
};

inline Plist PassphraseUser(std::mt19937 &rng, int64_t type, const std::string &ident, const std::string &name,
                            const std::string &passphrase, const Bytes &kek, const PassphraseParams &p = {}) {
  Plist user;
  user.Set("UserType", Plist::Int(type))
      .Set("UserIdent", Plist::Str(ident))
      .Set("UserNamesData", Plist::Str(name))
      .Set("PassphraseWrappedKEKStruct", Plist::Dat(PassphraseWrapped(rng, passphrase, kek, p)))
      .Set("WrapVersion", Plist::Int(1))
      .Set("KeyEncryptingKeyIdent", Plist::Str(kKekIdent));
  return user;
}

inline Plist ExternalKeyUser(std::mt19937 &rng, const Bytes &kek) {
  Plist props;
  props.Set("revert-user-version", Plist::Int(1));
  Plist user;
  user.Set("UserType", Plist::Int(kExternalUser))
      .Set("UserIdent", Plist::Str(kExternalIdent))
      .Set("ExternalKeyProps", props)
      .Set("KeyWrappedKEKStruct", Plist::Dat(KeyWrapped(rng, Bytes(16, 0), kek)))
      .Set("WrapperVersion", Plist::Int(1))
      .Set("KeyEncryptingKeyIdent", Plist::Str(kKekIdent));
  return user;
}

inline Plist WrappedVolumeKey(std::mt19937 &rng, const Bytes &kek, const std::string &kekIdent, const Bytes &volumeKey,
                            const std::string &volumeIdent) {
  Plist entry;
  entry.Set("KeyEncryptingKeyIdent", Plist::Str(kekIdent))
      .Set("KEKWrappedVolumeKeyStruct", Plist::Dat(KeyWrapped(rng, kek, volumeKey)))
      .Set("WrapVersion", Plist::Int(1))
      .Set("VolumeKeyIdent", Plist::Str(volumeIdent));
  return entry;
}

// Alice with a password, the recovery-key user, and two volume keys under the KEK.
inline Plist StandardWipeKey(std::mt19937 &rng, const WipeKeyKeys &keys) {
  Plist root;
  root.Set("ConversionInfo", Plist());
  root.Set("CryptoUsers",
           Plist::Arr({PassphraseUser(rng, kOrdinaryUser, kAliceIdent, "Alice", kAlicePassword, keys.kek),
                       PassphraseUser(rng, kRecoveryUser, kRecoveryIdent, "", kRecoveryKey, keys.kek)}));
  root.Set("WrappedVolumeKeys",
           Plist::Arr({WrappedVolumeKey(rng, keys.kek, kKekIdent, keys.volumeKey, kVolumeIdent),
                       WrappedVolumeKey(rng, keys.kek, kKekIdent, keys.secondVolumeKey, kSecondVolumeIdent)}));
  return root;
}

// ---- the volume header ----------------------------------------------------------------------

// The independent bitwise CRC-32C, no final inversion.
inline uint32_t BitwiseCrc32c(const uint8_t *p, size_t n, uint32_t crc) {
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1)));
  }
  return crc;
}

struct HeaderParams {
  uint32_t signature = 0x00015343;
  uint8_t blockType = 0x10;
  uint8_t byte11 = 0;
  uint16_t encryptionType = 2;
  int keyLength = -1;  // -1: the key's own length
};

// 512 bytes with a correct checksum; other bytes hold noise, as a real header's fields do.
inline Bytes EncryptedHeader(std::mt19937 &rng, const Bytes &key, const HeaderParams &p = {}) {
  Bytes h = RandomBytes(rng, 512);
  h[10] = p.blockType;
  h[11] = p.byte11;
  PutLe32(h, 88, p.signature);
  PutLe16(h, 168, static_cast<uint16_t>(p.keyLength < 0 ? key.size() : static_cast<size_t>(p.keyLength)));
  PutLe16(h, 172, p.encryptionType);
  Put(h, 176, key);
  PutLe32(h, 4, 0xFFFFFFFF);
  PutLe32(h, 0, BitwiseCrc32c(h.data() + 8, 504, 0xFFFFFFFF));
  return h;
}

// ---- the disk -------------------------------------------------------------------------------

// Tracked blocks, plist nodes and texts: what a finished operation must give back. Node
// pool blocks stay once taken, so they are left out.
struct Footprint {
  size_t records, nodes, texts;
  static Footprint Now() {
    const PlistPoolStats s = PlistGetPoolStats();
    return {MemoryLiveCount() - s.nodeBlocks, s.nodesInUse, s.internedTexts};
  }
  bool operator==(const Footprint &o) const { return records == o.records && nodes == o.nodes && texts == o.texts; }
};
inline std::ostream &operator<<(std::ostream &os, const Footprint &f) {
  return os << "{records " << f.records << ", nodes " << f.nodes << ", texts " << f.texts << "}";
}

inline const std::string kCachePath = "System\\Library\\Caches\\com.dadoz.vizidedovuz\\EncryptedRoot.plist.wipekey";
inline const std::string kRootPath = "EncryptedRoot.plist.wipekey";

class UnlockFixture : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    disk = &simfw::AddDisk(simfw::DevicePathBuilder().Pci(2, 0x1F).End(), 4096);
    physical = &disk->AddPartition(Partition(1, 64, 64 + 1023, u"encrypted"));
    boot = &disk->AddPartition(Partition(2, 64 + 1024, 64 + 2047, u"boot"));
    volume = &simfw::AddVolumeOn(boot->handle);
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
    ASSERT_EQ(simfw::SystemTable()->BootServices->HandleProtocol(boot->handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                                 reinterpret_cast<VOID **>(&fs)),
              EFI_SUCCESS);
    ASSERT_EQ(fs->OpenVolume(fs, &root), EFI_SUCCESS);
    FileSetBootVolume({root, nullptr});
  }
  void TearDown() override {
    FileSetBootVolume({});
    if (root) root->Close(root);
    EXPECT_EQ(volume->openFiles, 0) << "files left open";
  }

  static simfw::GptPartition Partition(uint8_t tag, uint64_t first, uint64_t last, const std::u16string &name) {
    simfw::GptPartition p{};
    p.typeGuid[0] = 0x53;
    p.typeGuid[1] = tag;
    for (int i = 0; i < 16; ++i) p.uniqueGuid[i] = static_cast<uint8_t>(tag * 16 + i);
    p.firstLba = first;
    p.lastLba = last;
    p.name = name;
    return p;
  }

  uint64_t LastBlockOffset() const { return physical->byteCount - disk->blockSize; }
  void WriteHeader(const Bytes &header, bool lastBlock = true) {
    simfw::WriteDevice(*disk, *physical, lastBlock ? LastBlockOffset() : 0, header);
  }
  // The standard file, encrypted under headerKey, in the cache folder, and its header.
  void InstallStandard(const Plist &plist, const std::string &path = kCachePath) {
    WriteHeader(EncryptedHeader(rng, headerKey));
    volume->AddFile(path, OpenSslXtsEncrypt(headerKey, Text(plist.Document())));
  }
  static Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

  std::mt19937 rng{71};
  Bytes headerKey = RandomBytes(rng, 16);
  WipeKeyKeys keys{rng};
  simfw::SimDisk *disk = nullptr;
  simfw::SimBlockDevice *physical = nullptr;
  simfw::SimBlockDevice *boot = nullptr;
  simfw::SimVolume *volume = nullptr;
  EFI_FILE_PROTOCOL *root = nullptr;
};

inline Bytes StateKek() {
  const UnlockState &s = UnlockStateGet();
  return Bytes(s.kek, s.kek + s.kekLength);
}
inline std::string TextOf(const CHAR8 *t) { return t ? std::string(t) : std::string("<none>"); }

}  // namespace unlock_test
