// Loading the wipe-key file: where it is read from, which header decrypts it, what the
// decrypted property list must hold, and that a refused load leaves nothing behind.
#include "tests/unlock/unlock_fixture.h"
#include "unlock/wipe_key.h"

namespace {

using namespace unlock_test;

// Runs LoadWipeKey against a simulated partition and checks the status, the resulting UnlockState
// and the resources in use. A typical test writes a header holding headerKey, puts a property list
// encrypted under that key on the volume, loads it and looks at UnlockStateGet. SetUp takes a
// Footprint that TearDown compares after discarding the state, so each test also checks that trees
// and buffers went back. Loops over cases call simfw::Reset and then SetUp in each round; headers
// and files must be written after that, because they belong to the new machine.
class UnlockLoad : public UnlockFixture {
 protected:
  void SetUp() override {
    UnlockFixture::SetUp();
    // Taken after the base SetUp, so what the fixture itself allocates is not counted as a leak.
    before = Footprint::Now();
  }
  void TearDown() override {
    // Has to come before the comparison: a tree that is still loaded would count as one not given
    // back.
    UnlockStateDiscard();
    EXPECT_EQ(Footprint::Now(), before) << "the wipe-key tree or a buffer was not given back";
    EXPECT_EQ(simfw::ConsoleText(), "") << "nothing of the unlock is printed";
    UnlockFixture::TearDown();
  }
  static std::string Ident(const PlistNode *user) {
    const PlistNode *ident = PlistDictLookup(user, "UserIdent");
    return ident && ident->text ? ident->text : "<none>";
  }
  // Everything a failed load must leave as it was.
  static void ExpectEmptyState(const char *what) {
    const UnlockState &s = UnlockStateGet();
    EXPECT_EQ(s.wipeKey, nullptr) << what;
    EXPECT_EQ(s.wrappedVolumeKeys, nullptr) << what;
    EXPECT_EQ(s.wrappedVolumeKeyCount, 0u) << what;
    EXPECT_EQ(s.externalKeyUser, nullptr) << what;
    EXPECT_EQ(s.recoveryKeyUser, nullptr) << what;
  }
  Footprint before{};
};

TEST_F(UnlockLoad, ReadsDecryptsAndClassifies) {
  InstallStandard(StandardWipeKey(rng, keys));
  ASSERT_EQ(LoadWipeKey(physical->handle), EFI_SUCCESS);
  const UnlockState &s = UnlockStateGet();
  ASSERT_NE(s.wipeKey, nullptr);
  EXPECT_EQ(s.wrappedVolumeKeyCount, 2u);
  EXPECT_EQ(PlistArrayCount(s.wrappedVolumeKeys), 2u);
  EXPECT_EQ(PlistArrayCount(s.cryptoUsers), 2u);
  EXPECT_EQ(Ident(s.recoveryKeyUser), kRecoveryIdent);
  EXPECT_EQ(s.externalKeyUser, nullptr);
  EXPECT_FALSE(s.unlocked);
  // The decrypted text is released once parsed: only the tree remains.
  UnlockStateDiscard();
  EXPECT_EQ(Footprint::Now(), before);
}

TEST_F(UnlockLoad, EveryHeaderKeyLengthOpenSslHasAndAnyFileLength) {
  // OpenSSL offers AES-XTS with 128-bit and 256-bit keys but not 192-bit ones, so 24 bytes cannot
  // be tried this way although a header may name that length.
  for (size_t keyLength : {16u, 32u}) {
    // Gives the remainders 0, 5, 10 and 15 modulo 16: one text of whole blocks and three that end
    // in a partial block.
    for (size_t padding = 0; padding < 16; padding += 5) {
      simfw::Reset();
      SetUp();
      // Replaced before the header and the file are made, since both must use the same key.
      headerKey = RandomBytes(rng, keyLength);
      std::string text = StandardWipeKey(rng, keys).Document();
      // Trailing blanks step the length through every remainder the stealing handles.
      while (text.size() % 16 != padding) text += ' ';
      WriteHeader(EncryptedHeader(rng, headerKey));
      volume->AddFile(kCachePath, OpenSslXtsEncrypt(headerKey, Text(text)));
      EXPECT_EQ(LoadWipeKey(physical->handle), EFI_SUCCESS) << keyLength << " " << padding;
      EXPECT_EQ(UnlockStateGet().wrappedVolumeKeyCount, 2u);
      UnlockStateDiscard();
    }
  }
}

TEST_F(UnlockLoad, FileLocations) {
  // Encrypted once for all cases, so it decrypts only as long as headerKey has this same value
  // after each round's SetUp.
  const Bytes encrypted = OpenSslXtsEncrypt(headerKey, Text(StandardWipeKey(rng, keys).Document()));
  struct Case {
    const char *what;
    bool inCache, cacheUnreadable, inRoot, rootUnreadable;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"the cache folder", true, false, false, false, EFI_SUCCESS},
      {"the root folder", false, false, true, false, EFI_SUCCESS},
      {"an unreadable cache copy falls back to the root", true, true, true, false, EFI_SUCCESS},
      {"neither: the second read's status", false, false, false, false, EFI_NOT_FOUND},
      {"an unreadable root copy: its status", false, false, true, true, EFI_DEVICE_ERROR},
  };
  for (const Case &c : cases) {
    simfw::Reset();
    SetUp();
    WriteHeader(EncryptedHeader(rng, headerKey));
    // The two locations fail with different statuses, so the returned one tells which read it came
    // from. 0 is EFI_SUCCESS and leaves the file readable.
    if (c.inCache) volume->AddFile(kCachePath, encrypted).readError = c.cacheUnreadable ? EFI_VOLUME_CORRUPTED : 0;
    if (c.inRoot) volume->AddFile(kRootPath, encrypted).readError = c.rootUnreadable ? EFI_DEVICE_ERROR : 0;
    EXPECT_EQ(LoadWipeKey(physical->handle), c.status) << c.what;
    EXPECT_EQ(volume->openFiles, 1) << c.what << ": only the root folder stays open";
    UnlockStateDiscard();
    EXPECT_EQ(Footprint::Now(), before) << c.what;
  }
}

TEST_F(UnlockLoad, EmptyFileAndLoadFileBootFindNothing) {
  WriteHeader(EncryptedHeader(rng, headerKey));
  volume->AddFile(kCachePath, {});
  EXPECT_EQ(LoadWipeKey(physical->handle), EFI_NOT_FOUND);
  ExpectEmptyState("empty file");
  EXPECT_TRUE(physical->reads.empty()) << "no header is read for an empty file";

  const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
  simfw::SimLoadFileDevice &network = simfw::AddLoadFileDevice(simfw::DevicePathBuilder().Pci(0, 3).Mac(mac).End());
  network.AddFile(kCachePath, OpenSslXtsEncrypt(headerKey, Text(StandardWipeKey(rng, keys).Document())));
  // The boot volume now has just the load-file protocol, with null in the other place. The network
  // device does hold a file that matches the header, so EFI_NOT_FOUND together with an empty call
  // list shows that it was not even asked.
  FileSetBootVolume({nullptr, network.protocol});
  EXPECT_EQ(LoadWipeKey(physical->handle), EFI_NOT_FOUND);
  EXPECT_TRUE(network.calls.empty());
  ExpectEmptyState("load-file boot");
}

TEST_F(UnlockLoad, HeaderRefusalsAreVolumeCorruptedAndBlockZeroIsNotTried) {
  struct Case {
    const char *what;
    HeaderParams params;
    bool badChecksum;
  };
  // Each of these differs from the default parameters in a single field, so a refusal can be put
  // down to that field.
  HeaderParams shortKey, otherType, blockType, byte11, signature;
  shortKey.keyLength = 20;
  otherType.encryptionType = 1;
  blockType.blockType = 0x11;
  byte11.byte11 = 1;
  signature.signature = 0x00025343;
  const Case cases[] = {
      {"checksum", {}, true},          {"block type", blockType, false},        {"byte 11", byte11, false},
      {"signature", signature, false}, {"encryption type 1", otherType, false}, {"key length 20", shortKey, false},
  };
  for (const Case &c : cases) {
    simfw::Reset();
    SetUp();
    Bytes last = EncryptedHeader(rng, headerKey, c.params);
    // Byte 200 lies in the range the checksum covers, bytes 8 to 511, so one flipped bit is enough
    // to make the stored checksum wrong.
    if (c.badChecksum) last[200] ^= 1;
    WriteHeader(last, true);
    WriteHeader(EncryptedHeader(rng, headerKey), false);  // a good copy that must not be used
    volume->AddFile(kCachePath, OpenSslXtsEncrypt(headerKey, Text(StandardWipeKey(rng, keys).Document())));
    EXPECT_EQ(LoadWipeKey(physical->handle), EFI_VOLUME_CORRUPTED) << c.what;
    // The last block could be read, so its refusal ends the load. Offset 0 is for a failed read,
    // not for a header that was read and found bad.
    EXPECT_EQ(physical->reads.size(), 1u) << c.what;
    ExpectEmptyState(c.what);
    EXPECT_EQ(Footprint::Now(), before) << c.what;
  }
}

TEST_F(UnlockLoad, UnreadableVolumeAndMissingProtocols) {
  InstallStandard(StandardWipeKey(rng, keys));
  // Only the partition holding the header fails. The file lives on the other volume and stays
  // readable, so the status must come from the header read.
  physical->readError = EFI_DEVICE_ERROR;
  EXPECT_EQ(LoadWipeKey(physical->handle), EFI_DEVICE_ERROR);
  EXPECT_EQ(physical->reads.size(), 2u) << "the last block, then offset 0";
  // A handle without Block I/O: the firmware's answer.
  EFI_HANDLE bare = simfw::NewHandle();
  void *unused = nullptr;
  const EFI_STATUS missing =
      simfw::SystemTable()->BootServices->HandleProtocol(bare, &EFI_BLOCK_IO_PROTOCOL_GUID, &unused);
  EXPECT_EQ(LoadWipeKey(bare), missing);
  ExpectEmptyState("no protocols");
}

TEST_F(UnlockLoad, UndecryptableTextIsTheParsersFailure) {
  // Another header key: the text decrypts to noise.
  WriteHeader(EncryptedHeader(rng, RandomBytes(rng, 16)));
  // XTS carries no integrity check, so decrypting with the wrong key does not fail by itself; it
  // yields noise, and the parser is the first to notice.
  volume->AddFile(kCachePath, OpenSslXtsEncrypt(headerKey, Text(StandardWipeKey(rng, keys).Document())));
  EXPECT_EQ(LoadWipeKey(physical->handle), EFI_INVALID_PARAMETER);
  ExpectEmptyState("wrong key");
}

TEST_F(UnlockLoad, AFileShorterThanABlockIsParsedAsItIs) {
  WriteHeader(EncryptedHeader(rng, headerKey));
  // Left undecrypted, this is a complete dict without the volume keys.
  volume->AddFile(kCachePath, Text("<dict></dict> "));
  // The text is 14 bytes, fewer than the 16 that XTS needs. It parses, so the status is the one
  // for missing volume keys; had it been run through a cipher, the noise would have given
  // EFI_INVALID_PARAMETER, as the 15 random bytes below do.
  EXPECT_EQ(LoadWipeKey(physical->handle), EFI_VOLUME_CORRUPTED);
  simfw::Reset();
  SetUp();
  WriteHeader(EncryptedHeader(rng, headerKey));
  volume->AddFile(kCachePath, RandomBytes(rng, 15));
  EXPECT_EQ(LoadWipeKey(physical->handle), EFI_INVALID_PARAMETER);
  ExpectEmptyState("short file");
}

TEST_F(UnlockLoad, TheTwoArraysAnUnlockNeeds) {
  const Plist standard = StandardWipeKey(rng, keys);
  // Members are picked by position, so a new order in StandardWipeKey has to be followed here and
  // on the next line.
  const Plist someUser = standard.members[1].second.elements[0];
  const Plist someKey = standard.members[2].second.elements[0];
  struct Case {
    const char *what;
    // Applied to a copy of standard, so no change carries over to the next case. Some entries
    // capture someUser or someKey by reference, and these must outlive the table.
    std::function<void(Plist &)> change;
    EFI_STATUS status;
  };
  // Trouble with WrappedVolumeKeys gives EFI_VOLUME_CORRUPTED and trouble with CryptoUsers gives
  // EFI_NOT_FOUND, so the case lacking both shows which is checked first. The last case shows that
  // loading wants a non-empty array but does not judge its elements.
  const Case cases[] = {
      {"no WrappedVolumeKeys", [](Plist &p) { p.Erase("WrappedVolumeKeys"); }, EFI_VOLUME_CORRUPTED},
      {"WrappedVolumeKeys a dict", [&](Plist &p) { p.Set("WrappedVolumeKeys", someKey); }, EFI_VOLUME_CORRUPTED},
      {"WrappedVolumeKeys empty", [](Plist &p) { p.Set("WrappedVolumeKeys", Plist::Arr()); }, EFI_VOLUME_CORRUPTED},
      {"both missing: the volume keys first", [](Plist &p) { p.Erase("WrappedVolumeKeys").Erase("CryptoUsers"); },
       EFI_VOLUME_CORRUPTED},
      {"no CryptoUsers", [](Plist &p) { p.Erase("CryptoUsers"); }, EFI_NOT_FOUND},
      {"CryptoUsers a string", [](Plist &p) { p.Set("CryptoUsers", Plist::Str("x")); }, EFI_NOT_FOUND},
      {"CryptoUsers empty", [](Plist &p) { p.Set("CryptoUsers", Plist::Arr()); }, EFI_NOT_FOUND},
      {"CryptoUsers a dict", [&](Plist &p) { p.Set("CryptoUsers", someUser); }, EFI_NOT_FOUND},
      {"a volume-key array of one string", [](Plist &p) { p.Set("WrappedVolumeKeys", Plist::Arr({Plist::Str("")})); },
       EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    simfw::Reset();
    SetUp();
    Plist plist = standard;
    c.change(plist);
    InstallStandard(plist);
    EXPECT_EQ(LoadWipeKey(physical->handle), c.status) << c.what;
    if (c.status != EFI_SUCCESS) ExpectEmptyState(c.what);
    UnlockStateDiscard();
    EXPECT_EQ(Footprint::Now(), before) << c.what;
  }
}

TEST_F(UnlockLoad, UsersAreClassifiedUpToTheFirstThatIsNotOne) {
  const Plist alice = PassphraseUser(rng, kOrdinaryUser, kAliceIdent, "Alice", kAlicePassword, keys.kek);
  const Plist recovery = PassphraseUser(rng, kRecoveryUser, kRecoveryIdent, "", kRecoveryKey, keys.kek);
  Plist laterRecovery = recovery;
  laterRecovery.Set("UserIdent", Plist::Str("LATER"));
  const Plist external = ExternalKeyUser(rng, keys.kek);
  // The type is given as a string of digits. That does not count as an integer, so the walk ends
  // at this user.
  Plist textType = alice;
  textType.Set("UserType", Plist::Str("268500997"));
  struct Case {
    const char *what;
    std::vector<Plist> users;
    std::string recoveryIdent, externalIdent;
  };
  // Order decides the result. In the third case the external user comes before textType and stays
  // classified, while the recovery user behind it is not reached. In the fourth, the recovery user
  // at index 2 replaces the one at index 0.
  const Case cases[] = {
      {"ordinary and recovery", {alice, recovery}, kRecoveryIdent, "<none>"},
      {"a string stops the walk", {alice, Plist::Str("x"), recovery}, "<none>", "<none>"},
      {"a user without an integer type stops it", {external, textType, recovery}, "<none>", kExternalIdent},
      {"the later recovery user wins", {recovery, alice, laterRecovery}, "LATER", "<none>"},
      {"all three kinds", {external, alice, recovery}, kRecoveryIdent, kExternalIdent},
  };
  for (const Case &c : cases) {
    simfw::Reset();
    SetUp();
    Plist plist = StandardWipeKey(rng, keys);
    plist.Set("CryptoUsers", Plist::Arr(c.users));
    InstallStandard(plist);
    ASSERT_EQ(LoadWipeKey(physical->handle), EFI_SUCCESS) << c.what;
    EXPECT_EQ(Ident(UnlockStateGet().recoveryKeyUser), c.recoveryIdent) << c.what;
    EXPECT_EQ(Ident(UnlockStateGet().externalKeyUser), c.externalIdent) << c.what;
    UnlockStateDiscard();
  }
}

TEST_F(UnlockLoad, AFailedReloadKeepsTheFileLoadedBefore) {
  InstallStandard(StandardWipeKey(rng, keys));
  ASSERT_EQ(LoadWipeKey(physical->handle), EFI_SUCCESS);
  // The address is kept, so the check after the refused reload demands the very same tree and not
  // merely an equal one.
  const PlistNode *first = UnlockStateGet().wipeKey;
  WriteHeader(EncryptedHeader(rng, headerKey, {0x00025343}));
  EXPECT_EQ(LoadWipeKey(physical->handle), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(UnlockStateGet().wipeKey, first);
  // A successful one replaces it and gives the first tree back.
  const Footprint loaded = Footprint::Now();
  InstallStandard(StandardWipeKey(rng, keys));
  ASSERT_EQ(LoadWipeKey(physical->handle), EFI_SUCCESS);
  // Both files come from StandardWipeKey, so equal node counts are expected; a first tree still
  // held would raise the count above that of the first load.
  EXPECT_EQ(Footprint::Now().nodes, loaded.nodes);
}

}  // namespace
