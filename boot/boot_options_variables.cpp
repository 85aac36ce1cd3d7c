// NVRAM's say in the boot: a recovery request, the boot files of a network boot and the boot
// debugger's arguments.
#include "state/boot_mode.h"
#include "boot/boot_options_steps.h"
#include "firmware/device_path.h"
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "firmware/text.h"
#include "firmware/variables.h"

namespace {

constexpr CHAR8 kNetworkKernelCache[] = "x86_64\\kernelcache";
constexpr UINTN kRecoveryBootModeBytes = 10;

// The variable's device path when its bytes hold one whole and its network kind is the
// boot's; the variable is outside input, so nothing is walked before the bounded check.
EFI_DEVICE_PATH_PROTOCOL *ReadBootFileDevicePath(const CHAR16 *name) {
  UINTN size = 0;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> path(
      static_cast<EFI_DEVICE_PATH_PROTOCOL *>(VariableReadPool(name, LOADER_VENDOR_VARIABLE_GUID, false, &size)));
  if (!path || !DevicePathIsValid(path.Get(), size)) return nullptr;
  const bool networkBoot = BootModeTest(BOOT_MODE_NETWORK) != 0;
  if (DevicePathIsNetwork(path.Get()) != networkBoot) return nullptr;
  return path.Release();
}

}  // namespace

void CheckRecoveryBootMode() {
  if (BootModeTest(BOOT_MODE_HIBERNATE_RESUME | BOOT_MODE_NETWORK)) return;
  UINT8 value[kRecoveryBootModeBytes];
  UINTN size = sizeof value;
  const EFI_STATUS status = VariableRead(u"recovery-boot-mode", LOADER_VENDOR_VARIABLE_GUID, value, &size);
  if (!EFI_ERROR(status) || status == EFI_BUFFER_TOO_SMALL) BootModeUpdate(BOOT_MODE_RECOVERY_REQUESTED, 0);
}

bool ReadBootFileVariables(BootFileSettings &settings) {
  if (EFI_DEVICE_PATH_PROTOCOL *cache = ReadBootFileDevicePath(u"efi-boot-kernelcache-data")) {
    ReplaceSettingPath(settings.kernelCacheDevicePath, cache);
    ReplaceSettingText(settings.kernelCachePath, DevicePathToFileText(cache, false));
    return true;
  }
  if (EFI_DEVICE_PATH_PROTOCOL *kernel = ReadBootFileDevicePath(u"efi-boot-file-data")) {
    ReplaceSettingPath(settings.kernelDevicePath, kernel);
    ReplaceSettingText(settings.kernelPath, DevicePathToFileText(kernel, false));
    return true;
  }
  return false;
}

void ApplyNetworkDefaults(BootFileSettings &settings, const EFI_DEVICE_PATH_PROTOCOL *bootFilePath,
                          bool variableTaken) {
  if (!BootModeTest(BOOT_MODE_NETWORK)) return;
  if (!variableTaken) {
    ReplaceSettingText(settings.kernelCachePath, StrDup(kNetworkKernelCache));
    ReplaceSettingPath(settings.kernelCacheDevicePath, MakeSiblingFilePath(bootFilePath, kNetworkKernelCache, true));
  }
  // A network boot has no other cache to fall back to.
  if (settings.kernelCachePath) settings.kernelCacheNamed = true;
}

CHAR8 *ReadDebuggerArguments() {
  return static_cast<CHAR8 *>(VariableReadPool(u"boot-windbg-args", LOADER_VENDOR_VARIABLE_GUID, true, nullptr));
}
