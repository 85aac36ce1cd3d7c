// Fixtures for the unlock tests: wrapped-key records, wipe-key property lists and encrypted
// volume headers written with OpenSSL (the peer whose wrapping, key derivation and XTS the
// loader must undo) through the wipe-key writer the tools share, and a GPT disk whose first
// partition is the physical volume and whose second is the boot volume holding the file.
#pragma once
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
#include "tools/lib/wipe_key_writer.h"
#include "unlock/unlock_state.h"

namespace unlock_test {

using Bytes = std::vector<uint8_t>;

inline Bytes RandomBytes(std::mt19937 &rng, size_t n) {
  Bytes b(n);
  for (auto &x : b) x = static_cast<uint8_t>(rng());
  return b;
}

using wipekey::Base64;
using wipekey::PassphraseParams;
using wipekey::Plist;
using wipekey::Put;
using wipekey::PutLe16;
using wipekey::PutLe32;
using wipekey::Sha256;

// The writers draw from a seeded generator here, so that every run builds the same files.
inline wipekey::RandomSource Seeded(std::mt19937 &rng) {
  return [&rng](size_t n) { return RandomBytes(rng, n); };
}

// ---- OpenSSL as the writer ------------------------------------------------------------

inline Bytes OpenSslWrap(const Bytes &kek, const Bytes &key) { return wipekey::AesWrap(kek, key); }
inline Bytes OpenSslPbkdf2(const std::string &passphrase, const Bytes &salt, uint32_t iterations, size_t length) {
  return wipekey::Pbkdf2Sha256(passphrase, salt, iterations, length);
}
inline Bytes OpenSslXtsEncrypt(const Bytes &dataKey, const Bytes &plain) { return wipekey::XtsEncrypt(dataKey, plain); }

// ---- records ------------------------------------------------------------------------

inline Bytes VerificationBlock(std::mt19937 &rng, const Bytes &key, uint32_t digestCount) {
  return wipekey::VerificationBlock(Seeded(rng), key, digestCount);
}
inline Bytes KeyWrapped(std::mt19937 &rng, const Bytes &unwrappingKey, const Bytes &key, uint32_t kind = 0x10,
                        uint32_t digestCount = 1) {
  return wipekey::KeyWrapped(Seeded(rng), unwrappingKey, key, kind, digestCount);
}
inline Bytes PassphraseWrapped(std::mt19937 &rng, const std::string &passphrase, const Bytes &key,
                               const PassphraseParams &p = {}) {
  return wipekey::PassphraseWrapped(Seeded(rng), passphrase, key, p);
}

// ---- a wipe-key file and its keys ---------------------------------------------------------

using wipekey::kExternalUser;
using wipekey::kOrdinaryUser;
using wipekey::kRecoveryUser;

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

// A GPT partition whose type and unique GUIDs are made from tag, so that each test's volumes
// have identifiers of their own.
inline simfw::GptPartition Partition(uint8_t tag, uint64_t first, uint64_t last, const std::u16string &name) {
  simfw::GptPartition p{};
  p.typeGuid[0] = 0x53;
  p.typeGuid[1] = tag;
  for (int i = 0; i < 16; ++i) p.uniqueGuid[i] = static_cast<uint8_t>(tag * 16 + i);
  p.firstLba = first;
  p.lastLba = last;
  p.name = name;
  return p;
}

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
                                                                 reinterpret_cast<void **>(&fs)),
              EFI_SUCCESS);
    ASSERT_EQ(fs->OpenVolume(fs, &root), EFI_SUCCESS);
    FileSetBootVolume({root, nullptr});
  }
  void TearDown() override {
    FileSetBootVolume({});
    if (root) root->Close(root);
    EXPECT_EQ(volume->openFiles, 0) << "files left open";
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
