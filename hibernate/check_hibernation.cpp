// Finding a hibernated system: the key variables the kernel left (consumed as they are
// read) and "boot-image", which names the disk, the image's offset on it and, for an
// encrypted root, the volume whose key completes the image key. The resume state is kept
// here, and so is the restart that ends a resume that failed.
#include "state/boot_mode.h"
#include "arch/image_state.h"
#include "crypto/wipe.h"
#include "efi/efi_guids.h"
#include "firmware/device_path.h"
#include "firmware/exit_failure.h"
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "firmware/protocol_lookup.h"
#include "firmware/text.h"
#include "firmware/variables.h"
#include "hibernate/hibernate.h"
#include "hibernate/resume_state.h"

namespace {

// The one resume state of a boot.
IMAGE_STATE constinit ResumeState gResume = {};

constexpr UINTN kSwitchVarsSize = 44;
constexpr UINTN kSwitchVarsKeyOffset = 28;
constexpr UINTN kBootSignatureSize = 20;
constexpr UINTN kControllerBackupKeySize = 32;

// The image key, from "boot-switch-vars" or else "boot-signature" and "boot-image-key".
bool TakeImageKey(UINT8 key[HIBERNATE_KEY_SIZE]) {
  UINT8 switchVars[kSwitchVarsSize] = {};
  ScopeExit wipeVars([&] { SecureWipe(switchVars, sizeof switchVars); });
  if (!EFI_ERROR(VariableTake(u"boot-switch-vars", LOADER_VENDOR_VARIABLE_GUID, switchVars, sizeof switchVars))) {
    MemCopy(key, switchVars + kSwitchVarsKeyOffset, HIBERNATE_KEY_SIZE);
    return true;
  }
  UINT8 signature[kBootSignatureSize] = {};
  return !EFI_ERROR(VariableTake(u"boot-signature", LOADER_VENDOR_VARIABLE_GUID, signature, sizeof signature)) &&
         !EFI_ERROR(VariableTake(u"boot-image-key", LOADER_VENDOR_VARIABLE_GUID, key, HIBERNATE_KEY_SIZE));
}

// The image's disk and its optional helpers; false when the disk cannot be reached.
bool FindImageDisk(const EFI_DEVICE_PATH_PROTOCOL *imagePath) {
  ResumeState &state = HibernateState();
  auto *remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(imagePath);
  EFI_HANDLE disk = nullptr;
  if (EFI_ERROR(gBS->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &remaining, &disk))) return false;
  if (EFI_ERROR(ProtocolFromHandle(disk, EFI_DISK_IO_PROTOCOL_GUID, &state.diskIo)) ||
      EFI_ERROR(ProtocolFromHandle(disk, EFI_BLOCK_IO_PROTOCOL_GUID, &state.blockIo)))
    return false;

  remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(imagePath);
  EFI_HANDLE asyncHandle = nullptr;
  ASYNC_BLOCK_READ_PROTOCOL *async = nullptr;
  if (!EFI_ERROR(gBS->LocateDevicePath(&ASYNC_BLOCK_READ_PROTOCOL_GUID, &remaining, &asyncHandle)) &&
      !EFI_ERROR(ProtocolFromHandle(asyncHandle, ASYNC_BLOCK_READ_PROTOCOL_GUID, &async)))
    state.asyncRead = async;
  CONTROLLER_KEY_PROTOCOL *keys = nullptr;
  if (!EFI_ERROR(ProtocolLocate(CONTROLLER_KEY_PROTOCOL_GUID, &keys))) state.controllerKeys = keys;
  return true;
}

enum ImageLocation { LOCATION_INVALID, LOCATION_OFFSET_ONLY, LOCATION_WITH_VOLUME };

// "boot-image": the disk's device path ending in a file node "offset[:volume UUID]".
ImageLocation LocateImage(UINT8 uuidOut[16]) {
  UINTN size = 0;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> path(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(
      VariableReadPool(u"boot-image", LOADER_VENDOR_VARIABLE_GUID, false, &size)));
  if (!path || !DevicePathIsValid(path.Get(), size) || !FindImageDisk(path.Get())) return LOCATION_INVALID;
  PoolPtr<CHAR8> text(DevicePathToFileText(path.Get(), true));
  if (!text) return LOCATION_INVALID;
  const CHAR8 *rest = ParseHex64(text.Get(), &HibernateState().headerOffset);
  if (*rest != ':' || !ParseUuidString(rest + 1, uuidOut)) return LOCATION_OFFSET_ONLY;
  return LOCATION_WITH_VOLUME;
}

// The platform controller's backup key completes the image key; a first byte other than 0
// means the image key is complete without a volume key.
bool ControllerKeyCompletes() {
  ResumeState &state = HibernateState();
  CONTROLLER_KEY_PROTOCOL *keys = state.controllerKeys;
  if (!keys) return false;
  UINT8 backup[kControllerBackupKeySize] = {};
  ScopeExit wipeBackup([&] { SecureWipe(backup, sizeof backup); });
  if (EFI_ERROR(keys->ReadKey(keys, CONTROLLER_KEY_HBKP, sizeof backup, backup))) return false;
  for (UINTN i = 0; i < HIBERNATE_KEY_SIZE; ++i) state.imageKey[i] ^= backup[i];
  return backup[0] != 0;
}

}  // namespace

bool CheckHibernation(UINT8 uuidOut[16]) {
  if (BootModeTest(BOOT_MODE_SAFE) || !gRT) return false;
  ResumeState &state = HibernateState();
  if (!TakeImageKey(state.imageKey)) {
    SecureWipe(state.imageKey, sizeof state.imageKey);
    return false;
  }
  // The variables are gone: from here on only a resume or a restart.
  state.imageKeyLength = HIBERNATE_KEY_SIZE;
  state.now = GetCurrentSeconds();

  EFI_STATUS failure = EFI_NOT_FOUND;
  switch (LocateImage(uuidOut)) {
    case LOCATION_WITH_VOLUME:
      if (!ControllerKeyCompletes()) return true;
      [[fallthrough]];
    case LOCATION_OFFSET_ONLY:
      failure = ResumeHibernatedImage(state.imageKey, state.imageKeyLength, false);
      break;
    case LOCATION_INVALID:
      break;
  }
  HibernateForgetImageKey();
  HibernateRestart(failure);
  return false;
}

[[noreturn]] void ResumeWithVolumeKey(UINT8 *volumeKey, UINTN length) {
  ResumeState &state = HibernateState();
  EFI_STATUS failure = EFI_INVALID_PARAMETER;
  if (volumeKey && length == state.imageKeyLength) {
    // The image key is completed in the state, the one place that is wiped on every path.
    for (UINTN i = 0; i < length; ++i) state.imageKey[i] ^= volumeKey[i];
    SecureWipe(volumeKey, length);
    failure = ResumeHibernatedImage(state.imageKey, length, true);
  }
  HibernateForgetImageKey();
  for (;;) HibernateRestart(failure);
}

ResumeState &HibernateState() { return gResume; }

void HibernateRestart(EFI_STATUS failure) {
  // Past the exit there is no boot to go on with, whatever the reset does.
  if (!gBS) FailAfterBootServices(failure);
  if (gRT && gRT->ResetSystem) gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
}

void HibernateForgetImageKey() {
  ResumeState &state = HibernateState();
  SecureWipe(state.imageKey, sizeof state.imageKey);
  state.imageKeyLength = 0;
}
