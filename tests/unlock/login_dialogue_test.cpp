// The whole unlock as the boot runs it: the physical volume and wipe-key file, the external
// key or the login dialogue with its menu, retries and messages, and what is left for the
// kernel afterwards.
#include "state/boot_mode.h"
#include "tests/unlock/login_fixture.h"
#include "unlock/wipe_key.h"

namespace {

using namespace unlock_test;

const std::string kMenu =
    "    1.Enter password\r\n    2.Reset password with recovery key\r\n    3.Reboot\r\n    4.Shutdown\r\n";

// The expected mask of a typed secret: one star for each character.
std::string Stars(size_t n) { return std::string(n, '*'); }

// Steps on by one character after a match, so overlapping matches are counted too. The part must
// not be empty, as it would then match at each position.
size_t Count(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Runs the unlock against queued keystrokes and compares the console text, the unlock state and
// the key store. The console is searched for the listed secrets when each test ends.
class LoginDialogue : public LoginFixture {
 protected:
  void TearDown() override {
    ExpectNoSecretOnTheConsole();
    LoginFixture::TearDown();
  }
  // Also the end of every case of a test that starts afresh for each.
  void ExpectNoSecretOnTheConsole() {
    const std::string console = simfw::ConsoleText();
    for (const std::string &secret : secrets)
      EXPECT_EQ(console.find(secret), std::string::npos) << "a secret on the console: " << secret;
  }
  // Also used after failed attempts, where it shows that they left nothing of their own in the
  // state. The null resetIdent tells a password unlock from one with the recovery key.
  void ExpectPasswordUnlock() {
    const UnlockState &s = UnlockStateGet();
    EXPECT_TRUE(s.unlocked);
    EXPECT_EQ(StateKek(), keys.kek);
    EXPECT_EQ(TextOf(s.unlockIdent), kAliceIdent);
    EXPECT_EQ(s.resetIdent, nullptr);
    EXPECT_EQ(TextOf(s.passphrase), kAlicePassword);
  }
  // A test that types other secrets replaces this list before the check runs.
  std::vector<std::string> secrets = {kAlicePassword, kRecoveryKey};
};

TEST_F(LoginDialogue, TheRightPasswordUnlocksAndLeavesTheKeysForTheKernel) {
  InstallStandard(StandardWipeKey(rng, keys));
  // The keystrokes are queued beforehand because Unlock runs the whole dialogue before it returns.
  Attempt("Alice", u'1', kAlicePassword);
  ASSERT_EQ(Unlock(), EFI_SUCCESS);

  // The entire console text is compared. The password prompt follows the menu directly, so the
  // chosen digit is not echoed.
  EXPECT_EQ(simfw::ConsoleText(),
            "\r\nLogin: Alice\r\n" + kMenu + "Password: " + Stars(kAlicePassword.size()) + "\r\n");
  EXPECT_EQ(control->setModeCalls, std::vector<uint32_t>{0}) << "switched to text";
  EXPECT_EQ(ClearScreenCount::calls, 1);
  EXPECT_TRUE(BootModeTest(BOOT_MODE_VOLUME_UNLOCKED));
  ExpectPasswordUnlock();
  UINT8 volumeKey[16] = {};
  ASSERT_TRUE(FindVolumeKey(UuidBytes(kVolumeIdent).data(), volumeKey, sizeof volumeKey));
  EXPECT_EQ(Bytes(volumeKey, volumeKey + 16), keys.volumeKey);

  const std::vector<StoreRecord> records = ParseKeyStore(KeyStore());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].next, KeyStoreRecordSize(kAlicePassword.size()));
  EXPECT_EQ(records[0].type, KEY_STORE_PASSPHRASE);
  EXPECT_EQ(records[0].subtype, 0u);
  EXPECT_EQ(records[0].uuid, UuidBytes(kAliceIdent));
  EXPECT_EQ(records[0].zero, Bytes(16, 0));
  EXPECT_EQ(records[0].data, Bytes(kAlicePassword.begin(), kAlicePassword.end()));
  EXPECT_EQ(records[1].next, 0u);
  EXPECT_EQ(records[1].type, KEY_STORE_KEK);
  EXPECT_EQ(records[1].subtype, 2u);
  EXPECT_EQ(records[1].uuid, UuidBytes(kKekIdent));
  EXPECT_EQ(records[1].data, keys.kek);
  EXPECT_EQ(Chosen("efilogin-unlock-ident"), WithNul(kAliceIdent));
  EXPECT_EQ(Chosen("efilogin-user-ident"), WithNul(kAliceIdent));
  EXPECT_EQ(Chosen("efilogin-reset-ident"), "<absent>");
}

TEST_F(LoginDialogue, FailedAttemptsSayWhatFailedAndStartOver) {
  Plist plist = StandardWipeKey(rng, keys);
  InstallStandard(plist);
  // The wrong entries are listed too: a mistyped password is close to the real one and must be
  // masked just the same.
  secrets = {kAlicePassword, kRecoveryKey, "wrong horse", "NOT-THE-KEY"};
  Attempt("Bob", 0);  // no such user: no menu
  for (int i = 0; i < 4; ++i) Attempt("Alice", u'1', "wrong horse");
  Attempt("Alice", u'2', "NOT-THE-KEY");
  Attempt("Alice", u'1', kAlicePassword);
  ASSERT_EQ(Unlock(), EFI_SUCCESS);

  const std::string console = simfw::ConsoleText();
  // Searching backwards from position 0 can only match at the start, so this checks how the
  // console text begins.
  EXPECT_EQ(console.rfind("\r\nLogin: Bob\r\nLogin failed: invalid user\r\n\r\nLogin: Alice\r\n" + kMenu, 0), 0u)
      << console;
  EXPECT_EQ(Count(console, "Login failed: invalid user\r\n"), 1u);
  // Both wrong entries are 11 characters long, hence 11 stars. The new login prompt after each
  // message shows that a failure goes back to the name, not to the menu.
  EXPECT_EQ(Count(console, "Password: " + Stars(11) + "\r\nLogin failed: invalid password\r\n\r\nLogin: "), 4u);
  EXPECT_EQ(Count(console, "Recovery key: " + Stars(11) + "\r\nLogin failed: invalid recovery key\r\n"), 1u);
  // Seven prompts: one for Bob, four with the wrong password, one with the wrong recovery key and
  // the last that succeeds. Bob gets no menu, which leaves six.
  EXPECT_EQ(Count(console, "\r\nLogin: "), 7u);
  EXPECT_EQ(Count(console, kMenu), 6u);
  ExpectPasswordUnlock();
}

TEST_F(LoginDialogue, TheRecoveryKeyUnlocksForTheNamedUser) {
  // Typed from print: 1 and l are taken as L and S as 5; s, I and the rest as typed.
  const std::string stored = "LL5A-sI5B-ZZ2L";
  // Traced for the first case: 1 and l become L, S becomes 5 and the final 1 becomes L, so
  // 1lSA-sISB-ZZ21 turns into LL5A-sI5B-ZZ2L, the stored key.
  struct Case {
    const char *typed;
    bool unlocks;
  } cases[] = {
      {"1lSA-sISB-ZZ21", true},  {"LL5A-sI5B-ZZ2L", true}, {"LLSA-sIsB-ZZ2L", false},  // a lower-case s stays an s
      {"LL5A-s15B-ZZ2L", false},                                                       // the capital I is not a one
      {"ll5a-sI5B-ZZ2L", false},  // only l becomes L: the a stays lower case
  };
  for (const Case &c : cases) {
    simfw::Reset();
    SetUp();
    Plist plist = StandardWipeKey(rng, keys);
    // Puts a recovery user whose record is wrapped with the key above in place of the standard
    // one, at index 1 of the users.
    plist.At("CryptoUsers").elements[1] = PassphraseUser(rng, kRecoveryUser, kRecoveryIdent, "", stored, keys.kek);
    InstallStandard(plist);
    // The key as typed and the key after its characters are replaced are both secrets, so neither
    // may be shown.
    secrets = {stored, c.typed, kAlicePassword};
    Attempt("alice", u'2', c.typed);
    // A refused key leads back to the login prompt, so a correct password is queued to let Unlock
    // finish.
    if (!c.unlocks) Attempt("alice", u'1', kAlicePassword);
    ASSERT_EQ(Unlock(), EFI_SUCCESS) << c.typed;
    const std::string console = simfw::ConsoleText();
    EXPECT_EQ(Count(console, "Login failed: invalid recovery key\r\n"), c.unlocks ? 0u : 1u) << c.typed;
    EXPECT_EQ(Count(console, "Recovery key: " + Stars(stored.size()) + "\r\n"), 1u) << "masked: " << console;
    ExpectNoSecretOnTheConsole();
    if (!c.unlocks) continue;

    const UnlockState &s = UnlockStateGet();
    EXPECT_EQ(StateKek(), keys.kek) << c.typed;
    // The state and the key store hold the key after the replacement, not what was typed.
    EXPECT_EQ(TextOf(s.passphrase), stored) << c.typed;
    const std::vector<StoreRecord> records = ParseKeyStore(KeyStore());
    ASSERT_EQ(records.size(), 2u) << c.typed;
    EXPECT_EQ(records[0].uuid, UuidBytes(kRecoveryIdent)) << c.typed;
    EXPECT_EQ(records[0].data, Bytes(stored.begin(), stored.end())) << c.typed;
    EXPECT_EQ(records[1].data, keys.kek) << c.typed;
    // The user named at the prompt is published as the one to reset, while the unlock and user
    // identifiers are those of the recovery user whose record gave the KEK.
    EXPECT_EQ(Chosen("efilogin-reset-ident"), WithNul(kAliceIdent)) << c.typed;
    EXPECT_EQ(Chosen("efilogin-unlock-ident"), WithNul(kRecoveryIdent)) << c.typed;
    EXPECT_EQ(Chosen("efilogin-user-ident"), WithNul(kRecoveryIdent)) << c.typed;
    // Checked again because the key store has been built since the last look at the console.
    ExpectNoSecretOnTheConsole();
  }
}

TEST_F(LoginDialogue, WithoutARecoveryKeyUserTheRecoveryKeyNeverUnlocks) {
  Plist plist = StandardWipeKey(rng, keys);
  // The recovery user is the last entry of the standard file, so this removes it and leaves Alice.
  plist.At("CryptoUsers").elements.pop_back();
  InstallStandard(plist);
  Attempt("Alice", u'2', kRecoveryKey);
  // Even Alice's valid password is refused here: the menu choice decides whose record is tried,
  // and what is typed does not change that.
  Attempt("Alice", u'2', kAlicePassword);
  Attempt("Alice", u'1', kAlicePassword);
  ASSERT_EQ(Unlock(), EFI_SUCCESS);
  EXPECT_EQ(Count(simfw::ConsoleText(), "Login failed: invalid recovery key\r\n"), 2u);
  ExpectPasswordUnlock();
}

TEST_F(LoginDialogue, TheMenuWaitsForOneOfItsFourKeys) {
  InstallStandard(StandardWipeKey(rng, keys));
  TypeLine("Alice");
  // Includes the digits just outside the menu, 0 and 5, and the Enter key. Had one of these been
  // taken as a choice or kept for the password, the unlock below would not go through as expected.
  for (char16_t key : {u'0', u'5', u'9', kEnterKey, u'a', u' ', u'\0'}) simfw::QueueKey(0, key);
  simfw::QueueKey(0x17, 0);  // Escape: a scan code alone
  simfw::QueueKey(0, u'1');
  TypeLine(kAlicePassword);
  ASSERT_EQ(Unlock(), EFI_SUCCESS);
  EXPECT_NE(simfw::ConsoleText().find(kMenu + "Password: "), std::string::npos) << "the ignored keys show nothing";
  ExpectPasswordUnlock();
}

TEST_F(LoginDialogue, RebootAndShutdownResetTheMachine) {
  struct Case {
    char16_t choice;
    EFI_RESET_TYPE type;
  } cases[] = {{u'3', EfiResetCold}, {u'4', EfiResetShutdown}};
  for (const Case &c : cases) {
    simfw::Reset();
    SetUp();
    InstallStandard(StandardWipeKey(rng, keys));
    Attempt("Alice", c.choice);
    bool reset = false;
    // The simulated reset throws, which is how control leaves a dialogue that would otherwise go
    // on. If Unlock returned instead, the flag would stay false and the check below would fail.
    try {
      Unlock();
    } catch (const simfw::SystemReset &r) {
      reset = true;
      EXPECT_EQ(r.type, c.type);
      EXPECT_EQ(r.status, EFI_SUCCESS);
    }
    EXPECT_TRUE(reset) << static_cast<char>(c.choice);
    EXPECT_FALSE(UnlockStateGet().unlocked);
    ExpectNoSecretOnTheConsole();
  }
}

// Stands in for the firmware's reset: it notes the type and returns. The list is static because
// the service table takes a plain function pointer, so a test has to clear it first.
struct ResetCalls {
  static inline std::vector<EFI_RESET_TYPE> types;
  static void EFIAPI ResetSystem(EFI_RESET_TYPE type, EFI_STATUS, UINTN, void *) { types.push_back(type); }
};

TEST_F(LoginDialogue, AResetThatReturnsStartsTheNextAttemptWithoutAMessage) {
  InstallStandard(StandardWipeKey(rng, keys));
  ResetCalls::types.clear();
  simfw::SystemTable()->RuntimeServices->ResetSystem = ResetCalls::ResetSystem;
  Attempt("Alice", u'3');
  Attempt("Alice", u'4');
  Attempt("Alice", u'1', kAlicePassword);
  ASSERT_EQ(Unlock(), EFI_SUCCESS);
  EXPECT_EQ(ResetCalls::types, (std::vector<EFI_RESET_TYPE>{EfiResetCold, EfiResetShutdown}));
  const std::string console = simfw::ConsoleText();
  // The prompt follows the menu with nothing in between, once for each of the two resets that
  // returned.
  EXPECT_EQ(Count(console, kMenu + "\r\nLogin: "), 2u) << console;
  EXPECT_EQ(Count(console, "Login failed"), 0u);
  ExpectPasswordUnlock();
}

TEST_F(LoginDialogue, TheExternalKeyUnlocksWithoutAPrompt) {
  for (bool resuming : {false, true}) {
    simfw::Reset();
    SetUp();
    simfw::SimGraphicsConfiguration &configuration = simfw::InstallGraphicsConfiguration();
    Plist plist = StandardWipeKey(rng, keys);
    // Added after the standard users, so the external key has to be found although it is not the
    // first entry.
    plist.At("CryptoUsers").elements.push_back(ExternalKeyUser(rng, keys.kek));
    InstallStandard(plist);
    ASSERT_EQ(Unlock(resuming), EFI_SUCCESS) << resuming;

    // No keystrokes are queued in this test; an empty console shows that the login was not even
    // begun.
    EXPECT_EQ(simfw::ConsoleText(), "") << resuming;
    EXPECT_TRUE(control->setModeCalls.empty()) << "the console stays in graphics";
    EXPECT_EQ(ClearScreenCount::calls, 0);
    EXPECT_TRUE(BootModeTest(BOOT_MODE_VOLUME_UNLOCKED));
    std::vector<uint32_t> offsets;
    for (const auto &call : configuration.calls) offsets.push_back(call.offset);
    // Resuming adds two calls at offset 4 after the one at 12, and the order counts.
    EXPECT_EQ(offsets, resuming ? (std::vector<uint32_t>{12, 4, 4}) : std::vector<uint32_t>{12}) << resuming;
    UINT8 volumeKey[32] = {};
    EXPECT_TRUE(FindVolumeKey(UuidBytes(kSecondVolumeIdent).data(), volumeKey, sizeof volumeKey));
    EXPECT_EQ(Bytes(volumeKey, volumeKey + 32), keys.secondVolumeKey);

    const std::vector<StoreRecord> records = ParseKeyStore(KeyStore());
    // There was no passphrase, so the KEK record stands alone and is also the last one, with no
    // next record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].next, 0u);
    EXPECT_EQ(records[0].type, KEY_STORE_KEK);
    EXPECT_EQ(records[0].data, keys.kek);
    EXPECT_EQ(Chosen("efilogin-unlock-ident"), "<absent>");
    EXPECT_EQ(Chosen("efilogin-user-ident"), "<absent>");
    ExpectNoSecretOnTheConsole();
  }
}

TEST_F(LoginDialogue, NoPhysicalVolumeOrNoWipeKeyMeansNoDialogue) {
  struct Case {
    const char *what;
    Bytes path;  // empty: the boot partition's own
    std::function<void()> prepare;
    EFI_STATUS status;
  };
  // The list is built once, but its functions run after the loop's SetUp and so work on the disk
  // and keys of the current case.
  const Case cases[] = {
      {"no hard-drive node", simfw::DevicePathBuilder().Pci(2, 0x1F).End(), nullptr, EFI_INVALID_PARAMETER},
      {"the first partition has none before it", {}, nullptr, EFI_INVALID_PARAMETER},
      {"no wipe-key file", {}, [this] { WriteHeader(EncryptedHeader(rng, headerKey)); }, EFI_NOT_FOUND},
      {"a header that does not check",
       {},
       [this] {
         // The damaged header is written after the standard set-up, so it is the one the loader
         // reads; the wipe-key file itself stays in place.
         InstallStandard(StandardWipeKey(rng, keys));
         HeaderParams p;
         p.blockType = 0x11;
         WriteHeader(EncryptedHeader(rng, headerKey, p));
       },
       EFI_VOLUME_CORRUPTED},
  };
  for (const Case &c : cases) {
    simfw::Reset();
    SetUp();
    if (c.prepare) c.prepare();
    // Keystrokes that would unlock are queued, so a dialogue started by mistake would show on the
    // console.
    Attempt("Alice", u'1', kAlicePassword);
    Bytes path = c.path;
    // The word "first" in the case's description selects partition 1; the other cases without a
    // path use partition 2. Rewording a description can therefore change what the case tests.
    if (path.empty()) path = disk->PartitionDevicePath(std::string(c.what).find("first") != std::string::npos ? 1 : 2);
    EXPECT_EQ(UnlockEncryptedRoot(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data()), false), c.status)
        << c.what;
    EXPECT_FALSE(BootModeTest(BOOT_MODE_VOLUME_UNLOCKED)) << c.what;
    EXPECT_EQ(simfw::ConsoleText(), "") << c.what;
    EXPECT_TRUE(control->setModeCalls.empty()) << c.what;
    // Starts at 1 so that the 0 expected below must have been written by the call.
    UINT64 size = 1;
    EXPECT_EQ(BuildKeyStore(nullptr, &size, true), EFI_SUCCESS);
    EXPECT_EQ(size, 0u) << c.what;
    ExpectNoSecretOnTheConsole();
  }
}

TEST_F(LoginDialogue, WithoutConsoleInputTheBootGoesOnWithoutKeys) {
  InstallStandard(StandardWipeKey(rng, keys));
  // Removed only after the files are in place, so the unlock gets as far as needing the keyboard
  // and fails there with EFI_NOT_READY.
  simfw::SystemTable()->ConIn = nullptr;
  EXPECT_EQ(Unlock(), EFI_NOT_READY);
  EXPECT_FALSE(UnlockStateGet().unlocked);
  UINT64 address = 0, size = 1;
  EXPECT_EQ(BuildKeyStore(&address, &size, true), EFI_SUCCESS);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(address, 0u);
}

// Firmware calls around the dialogue that fail: the login still works.
struct FlakyInput {
  static inline EFI_STATUS(EFIAPI *readKey)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *) = nullptr;
  static inline int reads = 0;
  static EFI_STATUS EFIAPI EveryOtherRead(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, EFI_INPUT_KEY *key) {
    // The first read fails, the second reaches the firmware, and so on. A failed read takes no key
    // from the queue, so the login must try again without losing or repeating a character.
    if (++reads % 2) return EFI_DEVICE_ERROR;
    return readKey(self, key);
  }
  static EFI_STATUS EFIAPI WaitFails(UINTN, EFI_EVENT *, UINTN *) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI Refused(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) { return EFI_DEVICE_ERROR; }
  static EFI_STATUS EFIAPI QueryFails(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN, UINTN *, UINTN *) {
    return EFI_UNSUPPORTED;
  }
};

TEST_F(LoginDialogue, FailingFirmwareCallsDoNotStopTheLogin) {
  struct Case {
    const char *what;
    std::function<void()> breakIt;
  };
  const Case cases[] = {
      {"text mode refused", [this] { control->setModeStatus = EFI_DEVICE_ERROR; }},
      {"clear screen fails", [] { simfw::SystemTable()->ConOut->ClearScreen = FlakyInput::Refused; }},
      {"every other key read fails",
       [] {
         FlakyInput::reads = 0;
         // The original function is saved before it is replaced; the other way round,
         // EveryOtherRead would call itself.
         FlakyInput::readKey = simfw::SystemTable()->ConIn->ReadKeyStroke;
         simfw::SystemTable()->ConIn->ReadKeyStroke = FlakyInput::EveryOtherRead;
       }},
      {"the key wait fails", [] { simfw::SystemTable()->BootServices->WaitForEvent = FlakyInput::WaitFails; }},
      {"the screen size is unknown", [] { simfw::SystemTable()->ConOut->QueryMode = FlakyInput::QueryFails; }},
  };
  for (const Case &c : cases) {
    simfw::Reset();
    SetUp();
    InstallStandard(StandardWipeKey(rng, keys));
    // Done after SetUp, on the service tables this case will use, and undone for the next case by
    // starting afresh.
    c.breakIt();
    // Types Alicx, takes back the x and adds e, so the name comes out as Alice only if line
    // editing also works with the failing call.
    TypeKeys(u"Alicx");
    simfw::QueueKey(0, kBackspaceKey);
    TypeKeys(u"e");
    simfw::QueueKey(0, kEnterKey);
    simfw::QueueKey(0, u'1');
    TypeLine(kAlicePassword);
    ASSERT_EQ(Unlock(), EFI_SUCCESS) << c.what;
    EXPECT_TRUE(UnlockStateGet().unlocked) << c.what;
    EXPECT_EQ(TextOf(UnlockStateGet().unlockIdent), kAliceIdent) << c.what;
    ExpectNoSecretOnTheConsole();
  }
}

}  // namespace
