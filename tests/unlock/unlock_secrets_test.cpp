// Key material is wiped before its memory goes back: every pool block freed during a
// whole unlock is searched for the keys, the passphrase and the decrypted file.
#include <algorithm>
#include <string>

#include "tests/unlock/freed_blocks.h"
#include "unlock/wipe_key.h"

namespace {

using namespace unlock_test;

class UnlockSecrets : public UnlockFixture {
 protected:
  void SetUp() override {
    UnlockFixture::SetUp();
    FreedBlocks::Install();
  }
  void TearDown() override {
    FreedBlocks::Remove();
    UnlockFixture::TearDown();
  }
};

TEST_F(UnlockSecrets, NothingSecretIsFreedUnwiped) {
  const Plist plist = StandardWipeKey(rng, keys);
  const std::string text = plist.Document();
  InstallStandard(plist);
  FreedBlocks::plaintextSize = text.size();
  FreedBlocks::secrets = {keys.kek, keys.volumeKey, keys.secondVolumeKey, headerKey,
                          Bytes(kAlicePassword.begin(), kAlicePassword.end())};

  ASSERT_EQ(LoadWipeKey(physical->handle), EFI_SUCCESS);
  const PlistNode *alice = PlistArrayElement(UnlockStateGet().cryptoUsers, 0);
  ASSERT_EQ(UnlockWithPassphrase(alice, nullptr, kAlicePassword.c_str()), EFI_SUCCESS);
  ASSERT_EQ(UnwrapVolumeKeys(), EFI_SUCCESS);
  ASSERT_EQ(UnwrapVolumeKeys(), EFI_SUCCESS);  // the first table goes back
  UnlockStateDiscard();                        // the passphrase copy and the second table
  EXPECT_GT(FreedBlocks::freed, 3u);
  EXPECT_EQ(FreedBlocks::leaks, std::vector<std::string>{});
}

}  // namespace
