// Reading the wipe-key file and decrypting it with the key of the volume header.
#include "crypto/wipe.h"
#include "crypto/xts.h"
#include "firmware/file.h"
#include "firmware/guards.h"
#include "unlock/volume_header.h"
#include "unlock/wipe_key.h"
#include "measure/measure.h"

namespace {

// The file, NUL-terminated, from the cache folder or else the root folder.
[[nodiscard]] EFI_STATUS ReadWipeKeyFile(CHAR8 **textOut, UINTN *sizeOut) {
  void *buffer = nullptr;
  const CHAR8 *path = kWipeKeyCachePath;
  EFI_STATUS status = ReadWholeFile(nullptr, path, &buffer, sizeOut, true);
  if (EFI_ERROR(status)) status = ReadWholeFile(nullptr, path = kWipeKeyRootPath, &buffer, sizeOut, true);
  if (!EFI_ERROR(status)) MeasureFile(path, buffer, *sizeOut);  // still encrypted here
  *textOut = static_cast<CHAR8 *>(buffer);
  return status;
}

// The whole file is one XTS data unit with a zero tweak value; the tweak key is all zero.
// A failed decryption (a file shorter than a block) shows up as a parse failure.
void DecryptWipeKey(UINT8 *text, UINTN size, const UINT8 *dataKey, UINT32 keyLength) {
  constexpr UINT8 kZeroTweakKey[32] = {};
  constexpr UINT8 kZeroTweak[16] = {};
  XtsContext context;
  XtsSetKeys(dataKey, kZeroTweakKey, keyLength, &context);
  XtsDecryptUnit(text, size, text, kZeroTweak, &context);
  XtsClear(&context);
}

}  // namespace

EFI_STATUS LoadWipeKey(EFI_HANDLE physicalVolume) {
  if (IsLoadFileBoot()) return EFI_NOT_FOUND;

  CHAR8 *text = nullptr;
  UINTN size = 0;
  EFI_STATUS status = ReadWipeKeyFile(&text, &size);
  if (EFI_ERROR(status)) return status;
  // The decrypted text is as secret as the keys it wraps: wiped before it goes back.
  ScopeExit releaseText([&] {
    SecureWipe(text, size + 1);
    PoolFree(text);
  });
  if (size == 0) return EFI_NOT_FOUND;

  UINT8 header[ENCRYPTED_HEADER_SIZE];
  ScopeExit wipeHeader([&] { SecureWipe(header, sizeof header); });
  status = ReadVolumeHeader(physicalVolume, header);
  if (EFI_ERROR(status)) return status;
  const UINT8 *dataKey = nullptr;
  UINT32 keyLength = 0;
  if (!CheckVolumeHeader(header) || !VolumeHeaderDataKey(header, &dataKey, &keyLength)) return EFI_VOLUME_CORRUPTED;

  DecryptWipeKey(reinterpret_cast<UINT8 *>(text), size, dataKey, keyLength);
  return WipeKeyAdopt(text);
}
