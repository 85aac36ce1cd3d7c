// Unwrapping the key-encrypting key: with the all-zero key for the external-key user, or
// with a user's passphrase.
#include "crypto/wipe.h"
#include "firmware/guards.h"
#include "firmware/text.h"
#include "unlock/wipe_key.h"
#include "unlock/wipe_key_fields.h"

namespace {

// The external-key user's KEK is wrapped under 128 bits of zero.
constexpr UINT8 kAllZeroKey[16] = {};

// Replaces every earlier unlock result with this one. passphrase, when given, is pool
// memory the state takes over.
void RecordUnlock(const CHAR8 *kekIdent, const UnwrappedKey &kek, const CHAR8 *unlockIdent, const CHAR8 *resetIdent,
                  CHAR8 *passphrase, UINTN passphraseLength) {
  UnlockStateForgetKeys();
  UnlockState &state = UnlockStateMutable();
  state.unlocked = true;
  state.kekIdent = kekIdent;
  state.kekLength = kek.length;
  MemCopy(state.kek, kek.key, kek.length);
  state.unlockIdent = unlockIdent;
  state.resetIdent = resetIdent;
  state.passphrase = passphrase;
  state.passphraseLength = passphraseLength;
}

}  // namespace

EFI_STATUS UnlockWithExternalKey() {
  const PlistNode *user = UnlockStateGet().externalKeyUser;
  const PlistNode *props = WipeKeyField(user, "ExternalKeyProps", PLIST_DICT);
  if (!props || !WipeKeyIntegerIs(props, "revert-user-version", 1)) return EFI_NOT_FOUND;
  const PlistNode *wrapped = WipeKeyField(user, "KeyWrappedKEKStruct", PLIST_DATA);
  const CHAR8 *kekIdent = WipeKeyString(user, "KeyEncryptingKeyIdent");
  if (!wrapped || !WipeKeyIntegerIs(user, "WrapperVersion", 1) || !kekIdent) return EFI_NOT_FOUND;

  UnwrappedKey kek;
  ScopeExit wipeKek([&] { SecureWipe(&kek, sizeof kek); });
  if (!UnwrapKeyWrappedRecord(kAllZeroKey, sizeof kAllZeroKey, wrapped->data, wrapped->dataLength, &kek))
    return EFI_NOT_FOUND;
  RecordUnlock(kekIdent, kek, nullptr, nullptr, nullptr, 0);
  return EFI_SUCCESS;
}

EFI_STATUS UnlockWithPassphrase(const PlistNode *user, const PlistNode *resetUser, const CHAR8 *passphrase) {
  if (!passphrase) return EFI_NOT_FOUND;
  const PlistNode *wrapped = WipeKeyField(user, "PassphraseWrappedKEKStruct", PLIST_DATA);
  const CHAR8 *kekIdent = WipeKeyString(user, "KeyEncryptingKeyIdent");
  const CHAR8 *unlockIdent = WipeKeyString(user, "UserIdent");
  if (!wrapped || !WipeKeyIntegerIs(user, "WrapVersion", 1) || !kekIdent || !unlockIdent) return EFI_NOT_FOUND;
  // Checked before the key derivation, which is the slow part; the result is the same.
  const CHAR8 *resetIdent = resetUser ? WipeKeyString(resetUser, "UserIdent") : nullptr;
  if (resetUser && !resetIdent) return EFI_NOT_FOUND;

  const UINTN length = StrLength(passphrase);
  UnwrappedKey kek;
  ScopeExit wipeKek([&] { SecureWipe(&kek, sizeof kek); });
  if (!UnwrapPassphraseRecord(passphrase, length, wrapped->data, wrapped->dataLength, &kek)) return EFI_NOT_FOUND;
  auto *copy = static_cast<CHAR8 *>(PoolAlloc(length + 1));
  if (!copy) return EFI_OUT_OF_RESOURCES;
  MemCopy(copy, passphrase, length + 1);
  RecordUnlock(kekIdent, kek, unlockIdent, resetIdent, copy, length);
  return EFI_SUCCESS;
}
