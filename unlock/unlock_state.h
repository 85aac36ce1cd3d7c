// What the unlock of an encrypted root volume knows, one per boot, kept until the kernel
// starts: the parsed wipe-key file, its special users, the KEK once unlocked, and the
// volume keys unwrapped with it. Texts point into the parsed tree, which stays alive.
#pragma once
#include "plist/plist.h"
#include "unlock/key_records.h"

struct VolumeKeyEntry {
  const PlistNode *element;  // the WrappedVolumeKeys entry it came from
  UnwrappedKey key;
};

struct UnlockState {
  PlistNode *wipeKey;  // the wipe-key file's root dictionary
  PlistNode *wrappedVolumeKeys;
  UINTN wrappedVolumeKeyCount;
  PlistNode *cryptoUsers;
  PlistNode *externalKeyUser;  // null when the file has none
  PlistNode *recoveryKeyUser;  // null when the file has none

  // After an unlock. A passphrase and its identifiers exist only after a passphrase unlock.
  bool unlocked;
  const CHAR8 *kekIdent;
  UINT32 kekLength;
  UINT8 kek[kUnlockKeyMax];
  const CHAR8 *unlockIdent;  // the UserIdent of the user whose passphrase unlocked
  const CHAR8 *resetIdent;   // after a recovery-key unlock: the UserIdent of who asked for it
  CHAR8 *passphrase;         // a private copy, NUL-terminated; wiped before it is freed
  UINTN passphraseLength;

  VolumeKeyEntry *volumeKeys;  // pool memory, wiped before it is freed
  UINTN volumeKeyCount;
};

// Read-only: the unlock functions are the only writers.
const UnlockState &UnlockStateGet();

// The state's writers, for the unlock sources.
UnlockState &UnlockStateMutable();
// Frees the tree and every key buffer, wipes the keys and returns to the empty state.
void UnlockStateDiscard();
// Wipes and frees the volume-key table.
void UnlockStateDropVolumeKeys();
// Wipes the KEK and the volume-key table, frees the table and forgets the passphrase and
// identifiers (the passphrase wiped and freed).
void UnlockStateForgetKeys();
