// Key material is wiped before its memory goes back: every pool block freed during a
// whole unlock is searched for the keys, the passphrase and the decrypted file.
#include <algorithm>
#include <string>

#include "tests/unlock/unlock_fixture.h"
#include "unlock/wipe_key.h"

namespace {

using namespace unlock_test;

// Wraps the firmware's FreePool: the loader's record of a block still stands when the
// firmware is asked to free it, so the block's size is known.
struct FreedBlocks {
  static inline EFI_STATUS(EFIAPI *original)(VOID *) = nullptr;
  static inline std::vector<Bytes> secrets;
  static inline std::vector<std::string> leaks;
  static inline size_t plaintextSize = 0;
  static inline size_t freed = 0;

  static EFI_STATUS EFIAPI FreePool(VOID *pointer) {
    for (const PageAllocation *r = MemoryLiveList(); r; r = r->next) {
      if (r->poolPointer != pointer) continue;
      const auto *p = static_cast<const uint8_t *>(pointer);
      const Bytes block(p, p + r->size);
      ++freed;
      for (size_t i = 0; i < secrets.size(); ++i)
        if (std::search(block.begin(), block.end(), secrets[i].begin(), secrets[i].end()) != block.end())
          leaks.push_back("secret " + std::to_string(i) + " in a block of " + std::to_string(block.size()));
      if (block.size() == plaintextSize + 1 && std::any_of(block.begin(), block.end(), [](uint8_t b) { return b; }))
        leaks.push_back("the decrypted file");
    }
    return original(pointer);
  }
};

class UnlockSecrets : public UnlockFixture {
 protected:
  void SetUp() override {
    UnlockFixture::SetUp();
    FreedBlocks::original = simfw::SystemTable()->BootServices->FreePool;
    simfw::SystemTable()->BootServices->FreePool = FreedBlocks::FreePool;
    FreedBlocks::leaks.clear();
    FreedBlocks::freed = 0;
  }
  void TearDown() override {
    simfw::SystemTable()->BootServices->FreePool = FreedBlocks::original;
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
