/*
 * Keeps the one record of boot-file texts and device paths and owns their pool memory. The getters
 * lend out the stored pointers without copying. Filling goes through the mutable reference and the
 * replace functions, and must be over before readers keep a pointer, because a replacement or the
 * release frees what was lent.
 */
#include "state/boot_file_settings.h"
#include "arch/image_state.h"

#include "firmware/memory.h"

namespace {

IMAGE_STATE constinit BootFileSettings gSettings = {};

}  // namespace

BootFileSettings &BootFileSettingsForGathering() { return gSettings; }

// Takes ownership of text. It must not be the pointer already in slot, which is freed first.
void ReplaceSettingText(CHAR8 *&slot, CHAR8 *text) {
  PoolFree(slot);
  slot = text;
}

void ReplaceSettingPath(EFI_DEVICE_PATH_PROTOCOL *&slot, EFI_DEVICE_PATH_PROTOCOL *path) {
  PoolFree(slot);
  slot = path;
}

const EFI_DEVICE_PATH_PROTOCOL *GetKernelCacheDevicePath() { return gSettings.kernelCacheDevicePath; }
const CHAR8 *GetKernelCachePath() { return gSettings.kernelCachePath; }
bool IsKernelCacheNamed() { return gSettings.kernelCacheNamed; }
const EFI_DEVICE_PATH_PROTOCOL *GetKernelDevicePath() { return gSettings.kernelDevicePath; }
const CHAR8 *GetKernelPath() { return gSettings.kernelPath; }
const EFI_DEVICE_PATH_PROTOCOL *GetRamDiskDevicePath() { return gSettings.ramDiskDevicePath; }
const CHAR8 *GetRamDiskPath() { return gSettings.ramDiskPath; }
const BootFileSettings &GetBootFileSettings() { return gSettings; }

void BootFileSettingsRelease() {
  PoolFree(gSettings.kernelCacheDevicePath);
  PoolFree(gSettings.kernelCachePath);
  PoolFree(gSettings.kernelDevicePath);
  PoolFree(gSettings.kernelPath);
  PoolFree(gSettings.ramDiskDevicePath);
  PoolFree(gSettings.ramDiskPath);
  // Clears the freed pointers and the flag, so the getters return null rather than dangling
  // pointers.
  gSettings = {};
}
