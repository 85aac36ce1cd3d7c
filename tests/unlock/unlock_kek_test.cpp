// The KEK from the external-key user or a passphrase, the volume keys under it, and the
// physical volume behind the boot partition: the calls a login makes, in its order.
#include "crypto/wipe.h"
#include "firmware/device_path.h"
#include "firmware/text.h"
#include "tests/unlock/unlock_fixture.h"
#include "unlock/wipe_key.h"

namespace {

using namespace unlock_test;

// Turns identifier text into the 16 bytes that FindVolumeKey takes. EXPECT_TRUE is used because an
// ASSERT can't leave a function that returns a value.
Bytes Uuid(const std::string &text) {
  UINT8 bytes[16];
  EXPECT_TRUE(ParseUuidString(text.c_str(), bytes)) << text;
  return Bytes(bytes, bytes + 16);
}

class UnlockKek : public UnlockFixture {
 protected:
  // Runs at the end of a refused unlock as well as a successful one, so a message printed on a
  // failure path fails the test too.
  void TearDown() override {
    EXPECT_EQ(simfw::ConsoleText(), "") << "nothing of the unlock is printed";
    UnlockFixture::TearDown();
  }
  // Loads plist as the wipe-key file.
  void Load(const Plist &plist) {
    // Writes both the volume header holding headerKey and the file encrypted under that key, since
    // the loader has to get from one to the other.
    InstallStandard(plist);
    // ASSERT_EQ leaves only this helper. After a failed load the calling test still runs on, with
    // the failure recorded.
    ASSERT_EQ(LoadWipeKey(physical->handle), EFI_SUCCESS);
  }
  // The index follows the CryptoUsers array as written, counting elements that are not
  // dictionaries. In the standard file 0 is Alice and 1 the recovery-key user, so appended users
  // start at 2.
  const PlistNode *User(size_t index) { return PlistArrayElement(UnlockStateGet().cryptoUsers, index); }
  static void ExpectLocked(const char *what) {
    const UnlockState &s = UnlockStateGet();
    EXPECT_FALSE(s.unlocked) << what;
    EXPECT_EQ(s.kekLength, 0u) << what;
    EXPECT_EQ(s.kekIdent, nullptr) << what;
    EXPECT_EQ(s.passphrase, nullptr) << what;
  }
  // The buffer is filled with 0xEE first, so that bytes FindVolumeKey leaves alone can be told
  // from key bytes. An unknown volume gives nullopt rather than an untouched buffer.
  std::optional<Bytes> VolumeKey(const std::string &ident, size_t bufferLength) {
    Bytes buffer(bufferLength, 0xEE);
    if (!FindVolumeKey(Uuid(ident).data(), buffer.data(), buffer.size())) return std::nullopt;
    return buffer;
  }
};

TEST_F(UnlockKek, ExternalKeyNeedsNoPassphrase) {
  Plist plist = StandardWipeKey(rng, keys);
  // Put in front of Alice here and at the end of the array in the refusal test, so the user has to
  // be found wherever it stands.
  plist.At("CryptoUsers").elements.insert(plist.At("CryptoUsers").elements.begin(), ExternalKeyUser(rng, keys.kek));
  Load(plist);
  ASSERT_EQ(UnlockWithExternalKey(), EFI_SUCCESS);
  const UnlockState &s = UnlockStateGet();
  EXPECT_TRUE(s.unlocked);
  EXPECT_EQ(StateKek(), keys.kek);
  EXPECT_EQ(TextOf(s.kekIdent), kKekIdent);
  // Nobody typed anything on this path, so no user identifier and no passphrase may be recorded,
  // although the KEK and its identifier are.
  EXPECT_EQ(s.unlockIdent, nullptr);
  EXPECT_EQ(s.resetIdent, nullptr);
  EXPECT_EQ(s.passphrase, nullptr);
  ASSERT_EQ(UnwrapVolumeKeys(), EFI_SUCCESS);
  EXPECT_EQ(VolumeKey(kVolumeIdent, 16), keys.volumeKey);
}

TEST_F(UnlockKek, ExternalKeyRefusals) {
  struct Case {
    const char *what;
    std::function<void(Plist &user)> change;
  };
  // Local names for the one case that wraps a KEK itself. SetUp does not draw the keys again, so
  // this copy stays equal to keys.kek in all rounds of the loop.
  const Bytes kek = keys.kek;
  std::mt19937 &r = rng;
  // Each case spoils one thing in an otherwise good user. The version 0x100000001 has 1 in its low
  // 32 bits, so it would pass if the integer were narrowed before the comparison.
  const Case cases[] = {
      {"no ExternalKeyProps", [](Plist &u) { u.Erase("ExternalKeyProps"); }},
      {"ExternalKeyProps an array", [](Plist &u) { u.Set("ExternalKeyProps", Plist::Arr()); }},
      {"revert-user-version 2", [](Plist &u) { u.At("ExternalKeyProps").Set("revert-user-version", Plist::Int(2)); }},
      {"revert-user-version a string",
       [](Plist &u) { u.At("ExternalKeyProps").Set("revert-user-version", Plist::Str("1")); }},
      {"revert-user-version 1 + 2^32",
       [](Plist &u) { u.At("ExternalKeyProps").Set("revert-user-version", Plist::Int(0x100000001LL)); }},
      {"no KeyWrappedKEKStruct", [](Plist &u) { u.Erase("KeyWrappedKEKStruct"); }},
      {"KeyWrappedKEKStruct a string", [](Plist &u) { u.Set("KeyWrappedKEKStruct", Plist::Str("AAAA")); }},
      {"WrapperVersion 2", [](Plist &u) { u.Set("WrapperVersion", Plist::Int(2)); }},
      {"no WrapperVersion", [](Plist &u) { u.Erase("WrapperVersion"); }},
      {"no KeyEncryptingKeyIdent", [](Plist &u) { u.Erase("KeyEncryptingKeyIdent"); }},
      {"KeyEncryptingKeyIdent an integer", [](Plist &u) { u.Set("KeyEncryptingKeyIdent", Plist::Int(5)); }},
      {"wrapped under a key that is not zero",
       [&](Plist &u) { u.Set("KeyWrappedKEKStruct", Plist::Dat(KeyWrapped(r, Bytes(16, 1), kek))); }},
      {"a record one byte short", [](Plist &u) { u.At("KeyWrappedKEKStruct").data.pop_back(); }},
      {"a verification digest that does not match", [](Plist &u) { u.At("KeyWrappedKEKStruct").data[144 + 20] ^= 1; }},
  };
  for (const Case &c : cases) {
    // The framework calls SetUp once per test, so the loop calls it by hand to get a fresh disk
    // for the case. It assigns disk, physical, boot, volume and root anew; values saved from an
    // earlier round must not be used.
    simfw::Reset();
    SetUp();
    Plist plist = StandardWipeKey(rng, keys);
    Plist external = ExternalKeyUser(rng, keys.kek);
    c.change(external);
    plist.At("CryptoUsers").elements.push_back(external);
    Load(plist);
    // Loading records the external-key user even when its fields are bad. This makes sure that the
    // refusal below comes from the unlock checking those fields, not from a user that was never
    // found.
    ASSERT_NE(UnlockStateGet().externalKeyUser, nullptr) << c.what;
    EXPECT_EQ(UnlockWithExternalKey(), EFI_NOT_FOUND) << c.what;
    ExpectLocked(c.what);
    // The unlock state is global and outlasts the round, so it is given back before the next
    // Reset.
    UnlockStateDiscard();
  }
  // And a file without the user at all.
  simfw::Reset();
  SetUp();
  Load(StandardWipeKey(rng, keys));
  EXPECT_EQ(UnlockWithExternalKey(), EFI_NOT_FOUND);
  ExpectLocked("no external-key user");
}

TEST_F(UnlockKek, PasswordUnlockRecordsAPrivateCopy) {
  Load(StandardWipeKey(rng, keys));
  // The buffer is wiped before the state is examined. Had the unlock kept this pointer instead of
  // copying the text, the passphrase would no longer read as Alice's password.
  char typed[64] = {};
  std::strcpy(typed, kAlicePassword.c_str());
  ASSERT_EQ(UnlockWithPassphrase(User(0), nullptr, typed), EFI_SUCCESS);
  SecureWipe(typed, sizeof typed);  // as the login does with its buffer
  const UnlockState &s = UnlockStateGet();
  EXPECT_EQ(StateKek(), keys.kek);
  EXPECT_EQ(TextOf(s.kekIdent), kKekIdent);
  EXPECT_EQ(TextOf(s.unlockIdent), kAliceIdent);
  EXPECT_EQ(s.resetIdent, nullptr);
  EXPECT_EQ(TextOf(s.passphrase), kAlicePassword);
  EXPECT_EQ(s.passphraseLength, kAlicePassword.size());
}

TEST_F(UnlockKek, RecoveryKeyUnlockNamesWhoAskedForIt) {
  Load(StandardWipeKey(rng, keys));
  // The first user supplies the wrapped record and becomes unlockIdent; the second is the one
  // whose password is to be reset and becomes resetIdent. Both users' records wrap the same KEK,
  // so the result equals a password unlock.
  ASSERT_EQ(UnlockWithPassphrase(UnlockStateGet().recoveryKeyUser, User(0), kRecoveryKey.c_str()), EFI_SUCCESS);
  const UnlockState &s = UnlockStateGet();
  EXPECT_EQ(TextOf(s.unlockIdent), kRecoveryIdent);
  EXPECT_EQ(TextOf(s.resetIdent), kAliceIdent);
  EXPECT_EQ(TextOf(s.passphrase), kRecoveryKey);
  EXPECT_EQ(StateKek(), keys.kek);
}

TEST_F(UnlockKek, PassphraseRefusalsLeaveTheStateAsItWas) {
  Plist plist = StandardWipeKey(rng, keys);
  // Builds a user that "pw" would unlock, then applies one change, so that the change alone can be
  // the reason for the refusal.
  auto user = [&](std::function<void(Plist &)> change) {
    Plist u = PassphraseUser(rng, kOrdinaryUser, "B0B0B0B0-0000-4000-8000-000000000001", "Bob", "pw", keys.kek);
    change(u);
    return u;
  };
  PassphraseParams code2;
  code2.prf = 2;
  std::vector<std::pair<const char *, Plist>> bad = {
      {"no record", user([](Plist &u) { u.Erase("PassphraseWrappedKEKStruct"); })},
      {"record a string", user([](Plist &u) { u.Set("PassphraseWrappedKEKStruct", Plist::Str("x")); })},
      {"record one byte short", user([](Plist &u) { u.At("PassphraseWrappedKEKStruct").data.pop_back(); })},
      {"WrapVersion 2", user([](Plist &u) { u.Set("WrapVersion", Plist::Int(2)); })},
      {"WrapVersion a string", user([](Plist &u) { u.Set("WrapVersion", Plist::Str("1")); })},
      {"no KeyEncryptingKeyIdent", user([](Plist &u) { u.Erase("KeyEncryptingKeyIdent"); })},
      {"no UserIdent", user([](Plist &u) { u.Erase("UserIdent"); })},
      {"pseudo-random function code 2", user([&](Plist &u) {
         u.Set("PassphraseWrappedKEKStruct", Plist::Dat(PassphraseWrapped(rng, "pw", keys.kek, code2)));
       })},
  };
  // Alice is 0 and the recovery user 1, so bad[i] is User(2 + i). With the eight entries above,
  // the string lands at 10 and Carol at 11, which the later 2 + bad.size() and 3 + bad.size() rely
  // on. Keep this order when adding users.
  for (auto &b : bad) plist.At("CryptoUsers").elements.push_back(b.second);
  plist.At("CryptoUsers").elements.push_back(Plist::Str("not a user"));
  // Carol's record is good and only her identifier is missing. She serves below as the user who
  // asks for a reset, not as the one being unlocked.
  Plist noIdent = PassphraseUser(rng, kOrdinaryUser, "x", "Carol", "pw", keys.kek);
  noIdent.Erase("UserIdent");
  plist.At("CryptoUsers").elements.push_back(noIdent);
  Load(plist);

  // Before any unlock, and after one: a refusal changes nothing.
  for (bool unlockedFirst : {false, true}) {
    if (unlockedFirst) ASSERT_EQ(UnlockWithPassphrase(User(0), nullptr, kAlicePassword.c_str()), EFI_SUCCESS);
    // A shallow copy: the KEK bytes are saved with the struct, while identifiers and passphrase
    // are saved as pointers. The comparisons below are therefore by address, and replacing a text
    // with an equal copy would also count as a change.
    const UnlockState was = UnlockStateGet();
    auto expectUnchanged = [&](const char *what) {
      const UnlockState &s = UnlockStateGet();
      EXPECT_EQ(s.unlocked, was.unlocked) << what;
      EXPECT_EQ(s.kekIdent, was.kekIdent) << what;
      EXPECT_EQ(Bytes(s.kek, s.kek + s.kekLength), Bytes(was.kek, was.kek + was.kekLength)) << what;
      EXPECT_EQ(s.unlockIdent, was.unlockIdent) << what;
      EXPECT_EQ(s.resetIdent, was.resetIdent) << what;
      EXPECT_EQ(s.passphrase, was.passphrase) << what;
    };
    for (size_t i = 0; i < bad.size(); ++i) {
      EXPECT_EQ(UnlockWithPassphrase(User(2 + i), nullptr, "pw"), EFI_NOT_FOUND) << bad[i].first;
      expectUnchanged(bad[i].first);
    }
    // Alice's record is intact, so from here the passphrase alone decides. On the second round
    // this also shows that a wrong password does not lock a state already unlocked.
    EXPECT_EQ(UnlockWithPassphrase(User(0), nullptr, "wrong"), EFI_NOT_FOUND);
    expectUnchanged("wrong password");
    EXPECT_EQ(UnlockWithPassphrase(User(0), nullptr, ""), EFI_NOT_FOUND);
    expectUnchanged("empty password");
    EXPECT_EQ(UnlockWithPassphrase(User(2 + bad.size()), nullptr, "pw"), EFI_NOT_FOUND);
    expectUnchanged("a string for a user");
    EXPECT_EQ(UnlockWithPassphrase(nullptr, nullptr, "pw"), EFI_NOT_FOUND);
    expectUnchanged("no user");
    // The right recovery key, but the user who asked has no identifier.
    EXPECT_EQ(UnlockWithPassphrase(UnlockStateGet().recoveryKeyUser, User(3 + bad.size()), kRecoveryKey.c_str()),
              EFI_NOT_FOUND);
    // The recovery key does open its record here, so the missing identifier has to be noticed
    // before the KEK or passphrase is stored.
    expectUnchanged("reset user without UserIdent");
    // The right recovery key given as an ordinary user's password.
    EXPECT_EQ(UnlockWithPassphrase(User(0), nullptr, kRecoveryKey.c_str()), EFI_NOT_FOUND);
    // Both records hold the same KEK, but each opens only with the passphrase it was wrapped
    // under.
    expectUnchanged("recovery key for alice");
  }
}

TEST_F(UnlockKek, NoMemoryForThePassphraseCopy) {
  Load(StandardWipeKey(rng, keys));
  // Set after Load, which needs memory itself. User and password are both right, so the failed
  // allocation is the only thing that can stop this unlock, and the KEK must not stay behind when
  // it does.
  simfw::FailAllocationsAfter(0);
  EXPECT_EQ(UnlockWithPassphrase(User(0), nullptr, kAlicePassword.c_str()), EFI_OUT_OF_RESOURCES);
  simfw::FailAllocationsAfter(-1);
  ExpectLocked("no memory");
  // The same call works once memory is back, so the failure did not damage the loaded file.
  EXPECT_EQ(UnlockWithPassphrase(User(0), nullptr, kAlicePassword.c_str()), EFI_SUCCESS);
}

TEST_F(UnlockKek, VolumeKeysByTheirVolumeUuid) {
  Load(StandardWipeKey(rng, keys));
  ASSERT_EQ(UnlockWithPassphrase(User(0), nullptr, kAlicePassword.c_str()), EFI_SUCCESS);
  ASSERT_EQ(UnwrapVolumeKeys(), EFI_SUCCESS);
  EXPECT_EQ(UnlockStateGet().volumeKeyCount, 2u);
  EXPECT_EQ(VolumeKey(kVolumeIdent, 16), keys.volumeKey);
  // A short buffer takes the beginning of a longer key; a long one keeps its tail.
  EXPECT_EQ(VolumeKey(kSecondVolumeIdent, 16), Bytes(keys.secondVolumeKey.begin(), keys.secondVolumeKey.begin() + 16));
  Bytes padded = keys.secondVolumeKey;
  // The 32 key bytes are followed by 8 bytes of 0xEE, the fill that VolumeKey puts in its buffer.
  // The two values must be changed together.
  padded.resize(40, 0xEE);
  EXPECT_EQ(VolumeKey(kSecondVolumeIdent, 40), padded);
  EXPECT_EQ(VolumeKey("00000000-0000-0000-0000-000000000000", 16), std::nullopt);
  // Unwrapping again replaces the table.
  const Footprint once = Footprint::Now();
  ASSERT_EQ(UnwrapVolumeKeys(), EFI_SUCCESS);
  // An equal footprint means the first table was freed, not merely dropped, when the second took
  // its place.
  EXPECT_EQ(Footprint::Now(), once);
  EXPECT_EQ(UnlockStateGet().volumeKeyCount, 2u);
}

TEST_F(UnlockKek, VolumeKeyEntriesThatAreSkipped) {
  const Bytes k1 = RandomBytes(rng, 16), k2 = RandomBytes(rng, 16), k3 = RandomBytes(rng, 16),
              k4 = RandomBytes(rng, 16);
  // KEK identifiers are compared as text, case included: an entry naming the right KEK in lower
  // case is expected to be skipped.
  std::string lowerKekIdent = kKekIdent;
  for (char &c : lowerKekIdent) c = static_cast<char>(std::tolower(c));
  // Volume identifiers are parsed to bytes, so these two spellings name one volume, unlike the KEK
  // identifiers above.
  std::string lowerVolume = "aaaabbbb-cccc-4ddd-8eee-ffff00001111";
  std::string upperVolume = "AAAABBBB-CCCC-4DDD-8EEE-FFFF00001111";
  auto entry = [&](const Bytes &key, const std::string &volumeIdent, std::function<void(Plist &)> change = {}) {
    Plist e = WrappedVolumeKey(rng, keys.kek, kKekIdent, key, volumeIdent);
    // Entries without a change pass an empty function, and calling one would throw.
    if (change) change(e);
    return e;
  };
  Plist plist = StandardWipeKey(rng, keys);
  // The five spoiled entries carry k1 for the same volume and stand before k3. Since the first
  // usable key wins, accepting one of them would make the lookup return k1. The k2 entry unwraps
  // and is counted, but its identifier is no UUID, so it must not disturb the lookup.
  plist.Set("WrappedVolumeKeys",
            Plist::Arr({
                entry(k1, upperVolume, [&](Plist &e) { e.Set("KeyEncryptingKeyIdent", Plist::Str(lowerKekIdent)); }),
                entry(k1, upperVolume, [](Plist &e) { e.Set("WrapVersion", Plist::Int(2)); }),
                entry(k1, upperVolume, [](Plist &e) { e.Erase("KEKWrappedVolumeKeyStruct"); }),
                entry(k1, upperVolume,
                      [&](Plist &e) {
                        // A well-formed record under a different random key, so it is the
                        // unwrapping that has to reject it.
                        e.Set("KEKWrappedVolumeKeyStruct", Plist::Dat(KeyWrapped(rng, RandomBytes(rng, 16), k1)));
                      }),
                entry(k1, upperVolume, [](Plist &e) { e.At("KEKWrappedVolumeKeyStruct").data[144 + 12] ^= 1; }),
                Plist::Str("not an entry"),
                entry(k2, "not a uuid"),
                entry(k3, lowerVolume),  // the first usable key for the volume
                entry(k4, upperVolume),
            }));
  Load(plist);
  ASSERT_EQ(UnlockWithPassphrase(User(0), nullptr, kAlicePassword.c_str()), EFI_SUCCESS);
  ASSERT_EQ(UnwrapVolumeKeys(), EFI_SUCCESS);
  EXPECT_EQ(UnlockStateGet().volumeKeyCount, 3u) << "k2, k3 and k4 unwrap";
  EXPECT_EQ(VolumeKey(upperVolume, 16), k3);
}

TEST_F(UnlockKek, VolumeKeysWithoutAnUnlockOrMemory) {
  Load(StandardWipeKey(rng, keys));
  // Having no KEK is not an error: the call succeeds and leaves an empty table, so a caller must
  // look at the count or the lookup, not the status, to learn whether there are keys.
  EXPECT_EQ(UnwrapVolumeKeys(), EFI_SUCCESS);
  EXPECT_EQ(UnlockStateGet().volumeKeyCount, 0u);
  EXPECT_EQ(VolumeKey(kVolumeIdent, 16), std::nullopt);
  ASSERT_EQ(UnlockWithPassphrase(User(0), nullptr, kAlicePassword.c_str()), EFI_SUCCESS);
  simfw::FailAllocationsAfter(0);
  EXPECT_EQ(UnwrapVolumeKeys(), EFI_OUT_OF_RESOURCES);
  simfw::FailAllocationsAfter(-1);
  // After running out of memory no key may be found, even though the KEK is present.
  EXPECT_EQ(VolumeKey(kVolumeIdent, 16), std::nullopt);
  // Without any wipe-key file there is nothing to unwrap.
  UnlockStateDiscard();
  EXPECT_EQ(UnwrapVolumeKeys(), EFI_SUCCESS);
}

TEST_F(UnlockKek, DiscardGivesEverythingBackAndWipesTheKek) {
  // Taken before Load, so the comparison after the discard covers what loading, unlocking and
  // unwrapping took.
  const Footprint before = Footprint::Now();
  Load(StandardWipeKey(rng, keys));
  ASSERT_EQ(UnlockWithPassphrase(User(0), nullptr, kAlicePassword.c_str()), EFI_SUCCESS);
  ASSERT_EQ(UnwrapVolumeKeys(), EFI_SUCCESS);
  UnlockStateDiscard();
  EXPECT_EQ(Footprint::Now(), before);
  const UnlockState &s = UnlockStateGet();
  // Checks the whole array rather than the first kekLength bytes, so that leftovers cannot hide
  // behind a length that was reset.
  EXPECT_TRUE(std::all_of(s.kek, s.kek + sizeof s.kek, [](UINT8 b) { return b == 0; }));
  EXPECT_EQ(s.wipeKey, nullptr);
  EXPECT_EQ(s.volumeKeys, nullptr);
}

TEST_F(UnlockKek, TheLoginsOrderFromTheBootPath) {
  // Load is not used here because it passes the physical handle directly; this test has to find
  // that handle from the boot path first.
  InstallStandard(StandardWipeKey(rng, keys));
  const EFI_DEVICE_PATH_PROTOCOL *bootPath = GetHandleDevicePath(boot->handle);
  EFI_HANDLE found = FindPhysicalVolume(bootPath);
  ASSERT_EQ(found, physical->handle);
  ASSERT_EQ(LoadWipeKey(found), EFI_SUCCESS);
  // The standard file has no external-key user, so this refusal is the ordinary case and the login
  // goes on to a password. The attempt with a capital C then fails without spoiling the right one
  // after it.
  EXPECT_EQ(UnlockWithExternalKey(), EFI_NOT_FOUND);
  EXPECT_EQ(UnlockWithPassphrase(User(0), nullptr, "Correct horse"), EFI_NOT_FOUND);
  ASSERT_EQ(UnlockWithPassphrase(User(0), nullptr, kAlicePassword.c_str()), EFI_SUCCESS);
  ASSERT_EQ(UnwrapVolumeKeys(), EFI_SUCCESS);
  EXPECT_EQ(VolumeKey(kVolumeIdent, 16), keys.volumeKey);
}

TEST_F(UnlockKek, PhysicalVolumeIsThePartitionBefore) {
  // The start 5000, size 10 and this GUID belong to neither partition of the disk, so a match can
  // rest only on the disk's path and the partition number.
  const uint8_t guid[16] = {1};
  const Bytes third = simfw::DevicePathBuilder().Pci(2, 0x1F).HardDrive(3, 5000, 10, guid).End();
  // The partition before this one would be 0x7FFFFFFF, which the disk does not have.
  const Bytes huge = simfw::DevicePathBuilder().Pci(2, 0x1F).HardDrive(0x80000000u, 5000, 10, guid).End();
  Bytes mbr = simfw::DevicePathBuilder().Pci(2, 0x1F).HardDrive(2, 5000, 10, guid).End();
  // Number, start, size and signature take 4 + 8 + 8 + 16 = 36 bytes, which puts the format byte
  // at offset 46. The number is still 2, so with the GPT format this path would lead to partition
  // 1.
  mbr[6 + 4 + 36] = 1;  // after the PCI node and the node header: the MBR partition format
  const Bytes otherDisk = simfw::DevicePathBuilder().Pci(3, 0x1F).HardDrive(2, 5000, 10, guid).End();
  const Bytes noPartition = simfw::DevicePathBuilder().Pci(2, 0x1F).End();
  auto find = [](const Bytes &path) {
    return FindPhysicalVolume(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data()));
  };
  EXPECT_EQ(FindPhysicalVolume(GetHandleDevicePath(boot->handle)), physical->handle);
  EXPECT_EQ(FindPhysicalVolume(GetHandleDevicePath(physical->handle)), nullptr) << "nothing before partition 1";
  // Partition 3 leads to 2, the boot partition. No header is written in this test, so the search
  // goes by number and does not ask whether the partition found is encrypted.
  EXPECT_EQ(find(third), boot->handle);
  EXPECT_EQ(find(huge), nullptr);
  EXPECT_EQ(find(mbr), nullptr);
  EXPECT_EQ(find(otherDisk), nullptr);
  EXPECT_EQ(find(noPartition), nullptr);
  EXPECT_EQ(FindPhysicalVolume(nullptr), nullptr);
}

}  // namespace
