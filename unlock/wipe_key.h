// Unlocking an encrypted root volume: the physical volume behind the boot partition, its
// wipe-key file (an encrypted property list on the boot volume), the key-encrypting key
// (KEK) unwrapped with the all-zero key or a passphrase, and the volume keys under it.
// Nothing here prints: the login dialogue decides what the user is told.
#pragma once
#include "efi/efi.h"
#include "plist/plist.h"
#include "unlock/unlock_state.h"

// Where the wipe-key file is looked for, relative to the boot volume's root folder.
inline constexpr CHAR8 kWipeKeyCachePath[] =
    "System\\Library\\Caches\\com.dadoz.vizidedovuz\\EncryptedRoot.plist.wipekey";
inline constexpr CHAR8 kWipeKeyRootPath[] = "EncryptedRoot.plist.wipekey";

// UserType values of the two special users; any other value is an ordinary user.
constexpr INT64 kCryptoUserRecoveryKey = 0x10010005;
constexpr INT64 kCryptoUserExternalKey = 0x20080007;

// The Block I/O handle of the partition just before the boot partition on its disk, or
// null when the path has no GPT hard-drive node or nothing precedes that partition.
EFI_HANDLE FindPhysicalVolume(const EFI_DEVICE_PATH_PROTOCOL *bootDevicePath);

// Reads, decrypts and parses the wipe-key file with the key of physicalVolume's header,
// and classifies its users. On success the UnlockState holds the parsed file (an earlier
// one is discarded); on failure it is left as it was.
[[nodiscard]] EFI_STATUS LoadWipeKey(EFI_HANDLE physicalVolume);
// The part of LoadWipeKey after decryption: parses text (written into) and, when the tree
// has what an unlock needs, makes it the UnlockState's wipe-key file.
[[nodiscard]] EFI_STATUS WipeKeyAdopt(CHAR8 *text);

// The KEK from the external-key user, wrapped under the all-zero 128-bit key.
// EFI_NOT_FOUND when there is no such user or it does not unwrap.
[[nodiscard]] EFI_STATUS UnlockWithExternalKey();
// The KEK from user's passphrase-wrapped record. resetUser, when given, is the user who
// asked for a recovery-key unlock (user is then the recovery-key user). passphrase is
// NUL-terminated UTF-8 and is copied: the caller may wipe its buffer afterwards.
// EFI_NOT_FOUND, with the state unchanged, when any step fails; EFI_OUT_OF_RESOURCES when
// the passphrase cannot be copied.
[[nodiscard]] EFI_STATUS UnlockWithPassphrase(const PlistNode *user, const PlistNode *resetUser,
                                              const CHAR8 *passphrase);

// Unwraps every volume key under the recorded KEK into the volume-key table (replacing
// an earlier table). Keys that fail are skipped; EFI_OUT_OF_RESOURCES without a table.
[[nodiscard]] EFI_STATUS UnwrapVolumeKeys();
// Copies min(bufferLength, key length) bytes of the first unwrapped volume key whose
// VolumeKeyIdent is uuid; false when there is none.
bool FindVolumeKey(const UINT8 uuid[16], UINT8 *buffer, UINTN bufferLength);
