// Unwrapping the key-encrypting key: with the all-zero key for the external-key user, or
// with a user's passphrase.
#include "crypto/wipe.h"
#include "firmware/memory.h"
#include "firmware/text.h"
#include "unlock/wipe_key.h"
#include "unlock/wipe_key_fields.h"

namespace {

// The external-key user's KEK is wrapped under 128 bits of zero.
constexpr UINT8 kAllZeroKey[16] = {};

// Replaces every earlier unlock result with this one. passphrase, when given, is pool
// memory the state takes over.
VOID RecordUnlock(const CHAR8 *kekIdent, const UnwrappedKey &kek, const CHAR8 *unlockIdent, const CHAR8 *resetIdent,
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
  if (!PlistNodeIs(user, PLIST_DICT)) return EFI_NOT_FOUND;
  const PlistNode *props = WipeKeyField(user, "ExternalKeyProps", PLIST_DICT);
  if (!props || !WipeKeyIntegerIs(props, "revert-user-version", 1)) return EFI_NOT_FOUND;
  const PlistNode *wrapped = WipeKeyField(user, "KeyWrappedKEKStruct", PLIST_DATA);
  const CHAR8 *kekIdent = WipeKeyString(user, "KeyEncryptingKeyIdent");
  if (!wrapped || !WipeKeyIntegerIs(user, "WrapperVersion", 1) || !kekIdent) return EFI_NOT_FOUND;

  UnwrappedKey kek;
  if (!UnwrapKeyWrappedRecord(kAllZeroKey, sizeof kAllZeroKey, wrapped->data, wrapped->dataLength, &kek))
    return EFI_NOT_FOUND;
  RecordUnlock(kekIdent, kek, nullptr, nullptr, nullptr, 0);
  SecureWipe(&kek, sizeof kek);
  return EFI_SUCCESS;
}

EFI_STATUS UnlockWithPassphrase(const PlistNode *user, const PlistNode *resetUser, const CHAR8 *passphrase) {
  if (!passphrase) return EFI_NOT_FOUND;
  const PlistNode *wrapped = WipeKeyField(user, "PassphraseWrappedKEKStruct", PLIST_DATA);
  const CHAR8 *kekIdent = WipeKeyString(user, "KeyEncryptingKeyIdent");
  const CHAR8 *unlockIdent = WipeKeyString(user, "UserIdent");
  if (!wrapped || !WipeKeyIntegerIs(user, "WrapVersion", 1) || !kekIdent || !unlockIdent) return EFI_NOT_FOUND;

  const UINTN length = StrLength(passphrase);
  UnwrappedKey kek;
  if (!UnwrapPassphraseRecord(passphrase, length, wrapped->data, wrapped->dataLength, &kek)) return EFI_NOT_FOUND;
  const CHAR8 *resetIdent = nullptr;
  bool good = true;
  if (resetUser) {
    resetIdent = WipeKeyString(resetUser, "UserIdent");
    good = resetIdent != nullptr;
  }
  CHAR8 *copy = good ? static_cast<CHAR8 *>(PoolAlloc(length + 1)) : nullptr;
  if (good && copy) {
    MemCopy(copy, passphrase, length + 1);
    RecordUnlock(kekIdent, kek, unlockIdent, resetIdent, copy, length);
  }
  SecureWipe(&kek, sizeof kek);
  if (!good) return EFI_NOT_FOUND;
  return copy ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}
