// The encrypted volume's header and the decrypted wipe-key file from arbitrary bytes:
// the header check and its key, then the property list adopted as the unlock state and
// every unlock, volume-key unwrap and lookup run over it. Nothing may be read outside the
// exact-size inputs, lengths from the file never exceed their fields, and discarding the
// state gives back everything it took.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "firmware/memory.h"
#include "firmware/text.h"
#include "fuzz/fuzz_support.h"
#include "plist/plist.h"
#include "tests/simfw/simfw.h"
#include "unlock/volume_header.h"
#include "unlock/wipe_key.h"

namespace {

void CheckHeader(const std::vector<uint8_t> &bytes) {
  std::unique_ptr<uint8_t[]> header(new uint8_t[ENCRYPTED_HEADER_SIZE]);
  std::memset(header.get(), 0, ENCRYPTED_HEADER_SIZE);
  if (!bytes.empty()) std::memcpy(header.get(), bytes.data(), bytes.size());
  CheckVolumeHeader(header.get());
  const UINT8 *key = nullptr;
  UINT32 length = 0;
  if (VolumeHeaderDataKey(header.get(), &key, &length)) {
    FuzzCheck(length == 16 || length == 24 || length == 32);
    FuzzCheck(key == header.get() + 176);
  } else {
    FuzzCheck(key == nullptr && length == 0);
  }
}

// PBKDF2 iterations and digest counts from the input could keep one run busy for hours;
// they are cut down in the tree's own copies, which leaves every length as it came.
void LimitWork(PlistNode *node) {
  for (; node; node = node->next) {
    if (node->kind == PLIST_DATA && node->data) {
      auto limit = [&](UINT32 offset) {
        if (node->dataLength < offset + 4) return;
        UINT32 v;
        std::memcpy(&v, node->data + offset, 4);
        v &= 63;
        std::memcpy(node->data + offset, &v, 4);
      };
      limit(168);      // iterations of a passphrase-wrapped record
      limit(176 + 8);  // its digest count
      limit(144 + 8);  // the digest count of a key-wrapped record
    }
    LimitWork(node->child);
  }
}

void RunUnlocks(const std::string &passphrase) {
  const UnlockState &s = UnlockStateGet();
  (void)UnlockWithExternalKey();
  const UINTN users = PlistArrayCount(s.cryptoUsers);
  for (UINTN i = 0; i < users && i < 8; ++i) {
    const PlistNode *user = PlistArrayElement(s.cryptoUsers, i);
    (void)UnlockWithPassphrase(user, nullptr, passphrase.c_str());
    (void)UnlockWithPassphrase(s.recoveryKeyUser, user, passphrase.c_str());
  }
  FuzzCheck(s.kekLength <= kUnlockKeyMax);
  FuzzCheck(!s.passphrase || std::strlen(s.passphrase) == s.passphraseLength);
  if (UnwrapVolumeKeys() != EFI_SUCCESS) return;
  FuzzCheck(s.volumeKeyCount <= s.wrappedVolumeKeyCount);
  for (UINTN i = 0; i < s.volumeKeyCount; ++i) {
    FuzzCheck(s.volumeKeys[i].key.length <= kUnlockKeyMax);
    const PlistNode *ident = PlistDictLookup(s.volumeKeys[i].element, "VolumeKeyIdent");
    UINT8 uuid[16];
    if (!ident || ident->kind != PLIST_STRING || !ParseUuidString(ident->text, uuid)) continue;
    std::unique_ptr<UINT8[]> buffer(new UINT8[16]);
    FuzzCheck(FindVolumeKey(uuid, buffer.get(), 16));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // One firmware for the whole run, as in a boot: the node pool's blocks are taken once.
  static const bool started = (simfw::Reset(), true);
  (void)started;
  FuzzedDataProvider in(data, size);
  const std::vector<uint8_t> header = in.ConsumeBytes<uint8_t>(ENCRYPTED_HEADER_SIZE);
  CheckHeader(header);
  const std::string passphrase = in.ConsumeRandomLengthString(32);
  const std::vector<uint8_t> bytes = in.ConsumeRemainingBytes<uint8_t>();
  std::unique_ptr<char[]> text(new char[bytes.size() + 1]);
  if (!bytes.empty()) std::memcpy(text.get(), bytes.data(), bytes.size());
  text[bytes.size()] = 0;

  if (WipeKeyAdopt(text.get()) == EFI_SUCCESS) {
    const UnlockState &s = UnlockStateGet();
    FuzzCheck(s.wipeKey && s.wrappedVolumeKeyCount > 0 && PlistArrayCount(s.cryptoUsers) > 0);
    LimitWork(s.wipeKey);
    RunUnlocks(passphrase);
  }
  UnlockStateDiscard();
  const PlistPoolStats stats = PlistGetPoolStats();
  FuzzCheck(stats.nodesInUse == 0 && stats.internedTexts == 0);
  FuzzCheck(MemoryLiveCount() == stats.nodeBlocks);
  return 0;
}
