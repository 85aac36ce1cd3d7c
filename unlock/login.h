// The unlock of an encrypted root volume as the boot sees it: the wipe-key file, the KEK
// that needs no passphrase, and otherwise the login dialogue on the text console.
#pragma once
#include "efi/efi.h"
#include "plist/plist.h"

// Runs the whole unlock for the boot volume at bootDevicePath. EFI_INVALID_PARAMETER when
// no partition precedes the boot partition; the wipe-key file's status when it cannot be
// loaded (no dialogue then). resuming is whether a hibernated system waits.
[[nodiscard]] EFI_STATUS UnlockEncryptedRoot(const EFI_DEVICE_PATH_PROTOCOL *bootDevicePath, bool resuming);

// The KEK with the external key, or else a login until a password or the recovery key
// unlocks it; then the volume keys. Returns only after an unlock (or never, once the user
// asks for a restart or a shutdown); EFI_NOT_READY on a firmware without console input.
[[nodiscard]] EFI_STATUS UnlockVolume();

// Reads one line from the console into *buffer (UTF-8, NUL-terminated), replacing a buffer
// of *bufferSize bytes that is too small; maxCharacters 0 means no limit. Without echo every
// character shows as "*". The previous contents of a replaced buffer are wiped before it
// goes back. EFI_OUT_OF_RESOURCES, with an empty line, when the line did not fit in memory.
[[nodiscard]] EFI_STATUS ReadConsoleLine(CHAR8 **buffer, UINTN *bufferSize, UINTN maxCharacters, bool echo);
// Waits for one of the keys "1" up to the digit for choices and returns 0 to choices - 1.
UINTN ReadMenuChoice(UINTN choices);

// The first user of the wipe-key file who may log in under name, or null.
const PlistNode *FindCryptoUser(const CHAR8 *name);
