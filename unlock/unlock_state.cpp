// The one UnlockState of a boot, and how its key material is let go.
#include "unlock/unlock_state.h"

#include "crypto/wipe.h"
#include "arch/image_state.h"
#include "firmware/memory.h"

namespace {

IMAGE_STATE constinit UnlockState gUnlock = {};

}  // namespace

const UnlockState &UnlockStateGet() { return gUnlock; }

UnlockState &UnlockStateMutable() { return gUnlock; }

void UnlockStateDropVolumeKeys() {
  // Only the entries counted ever held a key: a failed unwrap wipes its slot.
  if (gUnlock.volumeKeys) {
    SecureWipe(gUnlock.volumeKeys, gUnlock.volumeKeyCount * sizeof(VolumeKeyEntry));
    PoolFree(gUnlock.volumeKeys);
  }
  gUnlock.volumeKeys = nullptr;
  gUnlock.volumeKeyCount = 0;
}

void UnlockStateForgetKeys() {
  UnlockStateDropVolumeKeys();
  if (gUnlock.passphrase) {
    SecureWipe(gUnlock.passphrase, gUnlock.passphraseLength + 1);
    PoolFree(gUnlock.passphrase);
  }
  gUnlock.passphrase = nullptr;
  gUnlock.passphraseLength = 0;
  SecureWipe(gUnlock.kek, sizeof gUnlock.kek);
  gUnlock.kekLength = 0;
  gUnlock.kekIdent = nullptr;
  gUnlock.unlockIdent = nullptr;
  gUnlock.resetIdent = nullptr;
  gUnlock.unlocked = false;
}

void UnlockStateDiscard() {
  UnlockStateForgetKeys();
  PlistFree(gUnlock.wipeKey);
  gUnlock = {};
}
