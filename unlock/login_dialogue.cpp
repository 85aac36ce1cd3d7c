// The login on the text console: a user name, then a password or the recovery key, until
// one of them unwraps the KEK. Attempts are not limited; each failure says what failed and
// starts over.
#include "crypto/wipe.h"
#include "console/console.h"
#include "display/console_mode.h"
#include "firmware/firmware_refs.h"
#include "firmware/memory.h"
#include "unlock/console_keys.h"
#include "unlock/login.h"
#include "unlock/wipe_key.h"

namespace {

enum LoginChoice : UINTN { LOGIN_PASSWORD, LOGIN_RECOVERY_KEY, LOGIN_REBOOT, LOGIN_SHUTDOWN, LOGIN_CHOICES };

// A line buffer reused across attempts; what it held is wiped on every way out.
struct LoginLine {
  CHAR8 *text = nullptr;
  UINTN size = 0;
  ~LoginLine() {
    Wipe();
    PoolFree(text);
  }
  void Wipe() {
    if (text) SecureWipe(text, size);
  }
  bool Read(bool echo) { return !EFI_ERROR(ReadConsoleLine(&text, &size, 0, echo)); }
};

// Recovery keys are typed from print, where 1, l and L, and S and 5, are easily confused.
void NormaliseRecoveryKey(CHAR8 *key) {
  for (; *key; ++key) {
    if (*key == '1' || *key == 'l') *key = 'L';
    if (*key == 'S') *key = '5';
  }
}

void ClearTextScreen() {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = gST->ConOut;
  if (out && out->ClearScreen) out->ClearScreen(out);
}

// Returns only when it comes back from the firmware.
void ResetMachine(EFI_RESET_TYPE type) {
  if (gRT && gRT->ResetSystem) gRT->ResetSystem(type, EFI_SUCCESS, 0, nullptr);
}

// One attempt after the name was taken; true when the KEK is unlocked.
bool TryLogin(const PlistNode *user, LoginLine &secret) {
  switch (ReadMenuChoice(LOGIN_CHOICES)) {
    case LOGIN_PASSWORD:
      ConsolePrint("Password: ");
      if (secret.Read(false) && !EFI_ERROR(UnlockWithPassphrase(user, nullptr, secret.text))) return true;
      ConsolePrint("Login failed: invalid password\n");
      return false;
    case LOGIN_RECOVERY_KEY:
      ConsolePrint("Recovery key: ");
      // Masked like a password: the recovery key opens the volume as well as any password.
      if (secret.Read(false)) {
        NormaliseRecoveryKey(secret.text);
        if (!EFI_ERROR(UnlockWithPassphrase(UnlockStateGet().recoveryKeyUser, user, secret.text))) return true;
      }
      ConsolePrint("Login failed: invalid recovery key\n");
      return false;
    case LOGIN_REBOOT:
      ResetMachine(EfiResetCold);
      return false;
    default:
      ResetMachine(EfiResetShutdown);
      return false;
  }
}

void RunLoginDialogue() {
  (void)SetConsoleMode(true, true);
  ClearTextScreen();
  LoginLine name, secret;
  for (;;) {
    ConsolePrint("\nLogin: ");
    const PlistNode *user = name.Read(true) ? FindCryptoUser(name.text) : nullptr;
    if (!user) {
      ConsolePrint("Login failed: invalid user\n");
      continue;
    }
    ConsolePrint("\t1.Enter password\n\t2.Reset password with recovery key\n\t3.Reboot\n\t4.Shutdown\n");
    const bool unlocked = TryLogin(user, secret);
    secret.Wipe();  // the state keeps its own copy of a passphrase that unlocked
    if (unlocked) return;
  }
}

}  // namespace

EFI_STATUS UnlockVolume() {
  if (EFI_ERROR(UnlockWithExternalKey())) {
    // Nobody could ever answer: the boot goes on without the keys.
    if (!ConsoleHasInput()) return EFI_NOT_READY;
    RunLoginDialogue();
  }
  return UnwrapVolumeKeys();
}
