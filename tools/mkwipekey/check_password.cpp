/*
 * Decrypts the wipe-key file with the key in the volume header, hands the text to the unlock code,
 * tries one secret and then unwraps the volume keys. The unlock state is shared by these calls, so
 * their order matters: adopt, find the user, unlock, unwrap, discard. Unusable files end the
 * program through toolio::Fail, while a secret that does not work returns through Refuse.
 */
#include "tools/mkwipekey/check_password.h"

#include <cstdio>

#include "crypto/xts.h"
#include "tests/simfw/simfw.h"
#include "unlock/login.h"
#include "unlock/volume_header.h"
#include "unlock/wipe_key.h"

namespace wipecheck {
namespace {

// Constructing a std::string from a null pointer is undefined, so null becomes an empty string.
std::string Text(const CHAR8 *text) { return text ? reinterpret_cast<const char *>(text) : ""; }

int Refuse(const std::string &message) {
  std::fprintf(stderr, "%s: %s\n", toolio::Program(), message.c_str());
  return kDoesNotUnlock;
}

}  // namespace

int CheckPassword(const toolio::Bytes &header, const std::string &headerPath, toolio::Bytes wipeKey,
                  const std::string &wipeKeyPath, const Attempt &attempt) {
  // The unlock code allocates from firmware pool memory: a simulated firmware hosts it.
  simfw::Reset();
  if (header.size() != ENCRYPTED_HEADER_SIZE)
    toolio::Fail(headerPath + " is not a volume header: " + std::to_string(header.size()) + " bytes, not 512");
  const UINT8 *dataKey = nullptr;
  UINT32 keyLength = 0;
  if (!CheckVolumeHeader(header.data()) || !VolumeHeaderDataKey(header.data(), &dataKey, &keyLength))
    toolio::Fail(headerPath + " is not a volume header the loader accepts");
  if (wipeKey.empty()) toolio::Fail(wipeKeyPath + " is empty");

  // Decrypted as the loader does: one XTS data unit, zero tweak value, all-zero tweak key.
  constexpr UINT8 kZeroTweakKey[32] = {};
  constexpr UINT8 kZeroTweak[16] = {};
  XtsContext context;
  XtsSetKeys(dataKey, kZeroTweakKey, keyLength, &context);
  // Decrypts in place. wipeKey was passed by value, so the caller's bytes stay encrypted.
  XtsDecryptUnit(wipeKey.data(), wipeKey.size(), wipeKey.data(), kZeroTweak, &context);
  XtsClear(&context);
  // WipeKeyAdopt gets a pointer and no length, so the text needs a terminator of its own.
  wipeKey.push_back(0);
  if (WipeKeyAdopt(reinterpret_cast<CHAR8 *>(wipeKey.data())) != EFI_SUCCESS)
    toolio::Fail(wipeKeyPath + " does not decrypt under " + headerPath + "'s key to a wipe-key file with users");

  const UnlockState &state = UnlockStateGet();
  const auto *passphrase = reinterpret_cast<const CHAR8 *>(attempt.passphrase.c_str());
  std::string who;
  // Starts as a failure, so only an unlock call that returns EFI_SUCCESS gets past the check
  // below.
  EFI_STATUS status = EFI_NOT_FOUND;
  switch (attempt.who) {
    case Who::User: {
      who = "user " + toolio::Printable(attempt.name);
      const PlistNode *user = FindCryptoUser(reinterpret_cast<const CHAR8 *>(attempt.name.c_str()));
      if (!user) return Refuse("the volume has no " + who);
      status = UnlockWithPassphrase(user, nullptr, passphrase);
      break;
    }
    case Who::RecoveryKey:
      who = "the recovery key";
      if (!state.recoveryKeyUser) return Refuse("the volume has no recovery-key user");
      status = UnlockWithPassphrase(state.recoveryKeyUser, nullptr, passphrase);
      break;
    case Who::ExternalKey:
      who = "the external key";
      if (!state.externalKeyUser) return Refuse("the volume has no external-key user");
      status = UnlockWithExternalKey();
      break;
  }
  if (status != EFI_SUCCESS) {
    UnlockStateDiscard();
    return Refuse(attempt.who == Who::ExternalKey ? "the external key does not unlock the volume"
                                                  : "the passphrase does not unlock " + who);
  }
  // Success with a count of zero is still a refusal: the KEK opened, but it gave no volume key.
  const bool keys = UnwrapVolumeKeys() == EFI_SUCCESS && state.volumeKeyCount > 0;
  // state refers to the shared unlock state, so the identifier and the counts are copied out
  // before UnlockStateDiscard and printed from the copies.
  const std::string kekIdent = Text(state.kekIdent);
  const UINTN unwrapped = keys ? state.volumeKeyCount : 0, wrapped = state.wrappedVolumeKeyCount;
  UnlockStateDiscard();
  if (!keys) return Refuse(who + " unlocks the KEK, but no volume key unwraps under it");
  std::printf("unlocked by %s\nkek-ident %s\nvolume-keys %u of %u\n", who.c_str(), toolio::Printable(kekIdent).c_str(),
              static_cast<unsigned>(unwrapped), static_cast<unsigned>(wrapped));
  return 0;
}

}  // namespace wipecheck
