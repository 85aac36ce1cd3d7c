/*
 * Turns a volume handle and an 8-bit path into a loaded image, then runs it. Drivers and the
 * loader share the loading step, but an error status from a driver is passed on as a failure,
 * while the loader's status is only reported and handed back. For the loader, load options are
 * attached between loading and starting, because the loaded-image record exists only once
 * LoadImage has succeeded.
 */
#include "e2e/efi/shim/start_loader.h"

#include "e2e/efi/shim/report.h"
#include "e2e/efi/shim/watchdog.h"
#include "firmware/device_path.h"
#include "firmware/firmware_pool.h"
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "firmware/text.h"

namespace {

EFI_STATUS LoadVolumeImage(EFI_HANDLE device, const CHAR8 *path, EFI_HANDLE *image) {
  PoolPtr<CHAR16> widePath(Utf8ToUtf16Alloc(path, StrLength(path)));
  if (!widePath) return EFI_OUT_OF_RESOURCES;
  const EFI_DEVICE_PATH_PROTOCOL *volumePath = GetHandleDevicePath(device);
  if (!volumePath) {
    ShimReport("error: the volume has no device path");
    return EFI_NOT_FOUND;
  }
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> filePath(DevicePathAppendFile(volumePath, widePath.Get()));
  if (!filePath) return EFI_OUT_OF_RESOURCES;
  // With no source buffer given, the firmware reads the file itself through the device path, so
  // the path has to begin with the volume's own nodes.
  const EFI_STATUS status = gBS->LoadImage(0, gImageHandle, filePath.Get(), nullptr, 0, image);
  if (EFI_ERROR(status)) ShimReport("error: %a could not be loaded (status 0x%08X)", path, status);
  return status;
}

}  // namespace

EFI_STATUS StartDriver(EFI_HANDLE device, const CHAR8 *path) {
  EFI_HANDLE image = nullptr;
  EFI_STATUS status = LoadVolumeImage(device, path, &image);
  if (EFI_ERROR(status)) return status;
  status = gBS->StartImage(image, nullptr, nullptr);
  if (EFI_ERROR(status)) {
    ShimReport("error: driver %a returned 0x%08X", path, status);
    return status;
  }
  ShimReport("driver %a started", path);
  return EFI_SUCCESS;
}

EFI_STATUS StartLoader(const LoaderRequest &request, EFI_STATUS *loaderStatus) {
  EFI_HANDLE image = nullptr;
  EFI_STATUS status = LoadVolumeImage(request.device, request.path, &image);
  if (EFI_ERROR(status)) return status;

  // The options must outlive the loader's run: it reads them through its loaded image.
  PoolPtr<CHAR16> options;
  // Only null leaves the firmware's LoadOptions untouched; an empty string still takes this
  // branch.
  if (request.options) {
    options.Reset(Utf8ToUtf16Alloc(request.options, StrLength(request.options)));
    if (!options) {
      // An image that was loaded but will not be started stays in memory until it is unloaded, so
      // both error exits here do that.
      gBS->UnloadImage(image);
      return EFI_OUT_OF_RESOURCES;
    }
    VOID *interface = nullptr;
    status = gBS->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface);
    if (EFI_ERROR(status)) {
      ShimReport("error: the loaded loader has no loaded-image protocol (status 0x%08X)", status);
      gBS->UnloadImage(image);
      return status;
    }
    auto *loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(interface);
    loaded->LoadOptions = options.Get();
    // Counted in bytes with the closing NUL: "-v" gives (2 + 1) * 2 = 6.
    loaded->LoadOptionsSize = static_cast<UINT32>((WideStrLength(options.Get()) + 1) * sizeof(CHAR16));
    ShimReport("starting %a with load options \"%a\" (%d bytes)", request.path, request.options,
               loaded->LoadOptionsSize);
  } else {
    ShimReport("starting %a without load options", request.path);
  }

  UINTN exitDataSize = 0;
  FirmwarePool<CHAR16> exitData;
  {
    WatchdogRecorder watchdog;
    *loaderStatus = gBS->StartImage(image, &exitDataSize, exitData.Receive());
    // Read while the recorder is still in scope, since calls is a reference obtained from it.
    const WatchdogCalls &calls = watchdog.Calls();
    ShimReport("loader returned 0x%08X", *loaderStatus);
    if (calls.count)
      ShimReport("watchdog calls=%d timeout=%d code=0x%lX datasize=%d", calls.count, calls.timeout, calls.code,
                 calls.dataSize);
    else
      ShimReport("watchdog calls=0");
  }
  if (exitData) ShimReport("exit data \"%S\"", exitData.Get());
  // Success even when the loader returned an error; callers find that in *loaderStatus.
  return EFI_SUCCESS;
}
