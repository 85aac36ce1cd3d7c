#include "boot/recovery_loader.h"

#include "boot/boot_layout.h"
#include "state/boot_mode.h"
#include "firmware/device_path.h"
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "plist/plist.h"

namespace {

constexpr INT32 kLargestPartitionNumber = 0x7FFFFFFF;

[[nodiscard]] EFI_STATUS StartLoadedImage(EFI_HANDLE image) {
  UINTN exitDataSize = 0;
  return gBS->StartImage(image, &exitDataSize, nullptr);
}

// The recovery loader's device path on the given partition of the boot disk, or null.
EFI_DEVICE_PATH_PROTOCOL *RecoveryLoaderPath(const EFI_DEVICE_PATH_PROTOCOL *bootDevicePath, INT32 partition) {
  EFI_HANDLE handle = FindPartitionHandle(bootDevicePath, partition);
  const EFI_DEVICE_PATH_PROTOCOL *partitionPath = handle ? GetHandleDevicePath(handle) : nullptr;
  return partitionPath ? DevicePathAppendFile(partitionPath, kRecoveryLoaderPath) : nullptr;
}

}  // namespace

EFI_STATUS StartRecoveryLoader(const EFI_DEVICE_PATH_PROTOCOL *bootDevicePath,
                               const EFI_DEVICE_PATH_PROTOCOL * /*bootFilePath: not needed to find it*/) {
  INT32 partition = GetGptPartitionNumber(bootDevicePath);
  if (partition < 0) return EFI_NOT_FOUND;
  // An auxiliary boot partition carries its own recovery loader; otherwise the recovery
  // partition follows the system partition.
  const bool auxPartition = BootModeTest(BOOT_MODE_AUX_PARTITION) != 0;
  if (!auxPartition) {
    if (partition == kLargestPartitionNumber) return EFI_NOT_FOUND;
    ++partition;
  }
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> loaderPath(RecoveryLoaderPath(bootDevicePath, partition));
  if (!loaderPath) return EFI_NOT_FOUND;

  EFI_HANDLE image = nullptr;
  EFI_STATUS status = gBS->LoadImage(0, gImageHandle, loaderPath.Get(), nullptr, 0, &image);
  if (!EFI_ERROR(status)) return StartLoadedImage(image);
  if (!auxPartition) return status;

  const CHAR8 *rootUuid = PlistGetString(nullptr, "Root UUID", nullptr);
  if (!rootUuid) return EFI_NOT_FOUND;
  status = FindRecoveryLoaderByRootUuid(rootUuid, &image);
  if (EFI_ERROR(status)) return status;
  return StartLoadedImage(image);
}
