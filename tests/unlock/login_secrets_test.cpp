// Secrets of a whole login are wiped before their memory goes back, on the way that
// unlocks and on every way that runs out of memory, and none reaches the console.
#include "state/boot_mode.h"
#include "tests/unlock/freed_blocks.h"
#include "tests/unlock/login_fixture.h"

namespace {

using namespace unlock_test;

// Longer than the line buffer's first size: its first 80 characters are in the buffer
// that is outgrown.
const std::string kLongWrongPassword = [] {
  std::string p;
  for (int i = 0; i < 120; ++i) p += static_cast<char>('a' + i * 7 % 26);
  return p;
}();

class LoginSecrets : public LoginFixture {
 protected:
  void SetUp() override {
    LoginFixture::SetUp();
    FreedBlocks::Install();
    const Plist plist = StandardWipeKey(rng, keys);
    FreedBlocks::plaintextSize = plist.Document().size();
    InstallStandard(plist);
    FreedBlocks::secrets = {keys.kek, keys.volumeKey, keys.secondVolumeKey, headerKey};
    for (const std::string &typed : {kAlicePassword, kRecoveryKey, kLongWrongPassword, kLongWrongPassword.substr(0, 80),
                                     std::string("NOT-THE-KEY")})
      for (const Bytes &form : TypedSecret(typed)) FreedBlocks::secrets.push_back(form);
  }
  void TearDown() override {
    FreedBlocks::Remove();
    LoginFixture::TearDown();
  }
};

TEST_F(LoginSecrets, NothingTypedOrUnwrappedIsFreedUnwipedOrShown) {
  Attempt("Alice", u'1', kLongWrongPassword);
  Attempt("Alice", u'2', "NOT-THE-KEY");
  Attempt("Alice", u'1', kAlicePassword);
  ASSERT_EQ(Unlock(), EFI_SUCCESS);
  EXPECT_FALSE(KeyStore().empty());
  UnlockStateDiscard();
  EXPECT_GT(FreedBlocks::freed, 6u);
  EXPECT_EQ(FreedBlocks::leaks, std::vector<std::string>{});
  const std::string console = simfw::ConsoleText();
  for (const std::string &typed : {kAlicePassword, kLongWrongPassword, std::string("NOT-THE-KEY")})
    EXPECT_EQ(console.find(typed), std::string::npos) << typed;
}

// When the user waits at a prompt with nothing left to type, the memory is back and the
// right password is typed once more.
struct Retry {
  static inline EFI_STATUS(EFIAPI *original)(UINTN, EFI_EVENT *, UINTN *) = nullptr;
  static inline int retries = 0;
  static EFI_STATUS EFIAPI WaitForEvent(UINTN count, EFI_EVENT *events, UINTN *index) {
    EFI_BOOT_SERVICES *bs = simfw::SystemTable()->BootServices;
    if (count == 1 && events[0] == simfw::SystemTable()->ConIn->WaitForKey &&
        bs->CheckEvent(events[0]) != EFI_SUCCESS) {
      if (++retries > 5) throw std::runtime_error("the login does not end");
      simfw::FailAllocationsAfter(-1);
      Attempt("Alice", u'1', kAlicePassword);
    }
    return original(count, events, index);
  }
};

TEST_F(LoginSecrets, RunningOutOfMemoryAnywhereLeaksNoSecretAndNoMemory) {
  bool clean = false;
  int unlocked = 0, failed = 0;
  for (int allowed = 0; allowed < 400 && !clean; ++allowed) {
    simfw::Reset();
    SetUp();
    Retry::retries = 0;
    Retry::original = simfw::SystemTable()->BootServices->WaitForEvent;
    simfw::SystemTable()->BootServices->WaitForEvent = Retry::WaitForEvent;
    const Footprint before = Footprint::Now();
    Attempt("Alice", u'1', kAlicePassword);
    simfw::FailAllocationsAfter(allowed);
    const EFI_STATUS status = Unlock();
    simfw::FailAllocationsAfter(-1);

    if (status == EFI_SUCCESS) {
      ++unlocked;
      EXPECT_TRUE(UnlockStateGet().unlocked) << allowed;
      EXPECT_EQ(TextOf(UnlockStateGet().passphrase), kAlicePassword) << allowed;
      clean = Retry::retries == 0;
    } else {
      ++failed;
      // Either the wipe-key file could not be read, or the volume-key table had no room.
      EXPECT_TRUE(!BootModeTest(BOOT_MODE_VOLUME_UNLOCKED) || status == EFI_OUT_OF_RESOURCES)
          << allowed << ": 0x" << std::hex << status;
    }
    UnlockStateDiscard();
    EXPECT_EQ(Footprint::Now(), before) << allowed;
    EXPECT_EQ(FreedBlocks::leaks, std::vector<std::string>{}) << allowed;
    FreedBlocks::leaks.clear();
  }
  EXPECT_TRUE(clean) << "a run with enough memory";
  EXPECT_GT(unlocked, 1);
  EXPECT_GT(failed, 1);
}

}  // namespace
