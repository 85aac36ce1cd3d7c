// The decrypted wipe-key file: its two required arrays and the special users.
#include "firmware/guards.h"
#include "unlock/wipe_key.h"
#include "unlock/wipe_key_fields.h"

namespace {

// The walk stops, without error, at the first entry that is not a user; a later user of
// a special type replaces an earlier one.
void ClassifyUsers(PlistNode *users, PlistNode **externalOut, PlistNode **recoveryOut) {
  *externalOut = *recoveryOut = nullptr;
  for (PlistNode *user = users->child; user; user = user->next) {
    const PlistNode *type = WipeKeyField(user, "UserType", PLIST_INTEGER);
    if (!type) return;
    if (PlistNodeInteger(type) == kCryptoUserExternalKey) *externalOut = user;
    if (PlistNodeInteger(type) == kCryptoUserRecoveryKey) *recoveryOut = user;
  }
}

}  // namespace

EFI_STATUS WipeKeyAdopt(CHAR8 *text) {
  PlistNode *root = nullptr;
  EFI_STATUS status = PlistParse(text, &root);
  if (EFI_ERROR(status)) {
    PlistFree(root);
    return status;
  }
  ScopeExit freeRoot([&] { PlistFree(root); });

  PlistNode *volumeKeys = PlistDictLookup(root, "WrappedVolumeKeys");
  const UINTN volumeKeyCount = PlistArrayCount(volumeKeys);
  if (volumeKeyCount == 0) return EFI_VOLUME_CORRUPTED;  // also: missing, or not an array
  PlistNode *users = PlistDictLookup(root, "CryptoUsers");
  if (PlistArrayCount(users) == 0) return EFI_NOT_FOUND;

  UnlockStateDiscard();
  UnlockState &state = UnlockStateMutable();
  state.wipeKey = root;
  state.wrappedVolumeKeys = volumeKeys;
  state.wrappedVolumeKeyCount = volumeKeyCount;
  state.cryptoUsers = users;
  ClassifyUsers(users, &state.externalKeyUser, &state.recoveryKeyUser);
  freeRoot.Dismiss();
  return EFI_SUCCESS;
}
