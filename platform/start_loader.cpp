/*
 * Probes volumes by opening the wanted file, then loads the image through a full device path and
 * starts it. PlatformFindLoaderVolume yields the handle that PlatformStartLoader joins with the
 * same file path. The probe closes what it opened, so the load opens the file anew.
 */
#include "platform/start_loader.h"

#include "console/console.h"
#include "firmware/device_path.h"
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"

namespace {

bool VolumeHasFile(EFI_HANDLE handle, const CHAR16 *path) {
  void *interface = nullptr;
  if (!handle || EFI_ERROR(gBS->HandleProtocol(handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface)) ||
      !interface)
    return false;
  auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(interface);
  EFI_FILE_PROTOCOL *root = nullptr;
  if (EFI_ERROR(fs->OpenVolume(fs, &root)) || !root) return false;
  EFI_FILE_PROTOCOL *file = nullptr;
  const EFI_STATUS opened = root->Open(root, &file, path, EFI_FILE_MODE_READ, EFI_FILE_READ_ONLY);
  // Closed before the result is examined, so a failed open does not leave the root open; an opened
  // file stays usable without it.
  root->Close(root);
  if (EFI_ERROR(opened) || !file) return false;
  file->Close(file);
  return true;
}

}  // namespace

EFI_HANDLE PlatformFindLoaderVolume(EFI_HANDLE ownVolume, const CHAR16 *path) {
  if (VolumeHasFile(ownVolume, path)) return ownVolume;
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr, &count, &handles)))
    return nullptr;
  EFI_HANDLE found = nullptr;
  // The own volume was probed above and is skipped here; the firmware's list order decides between
  // several matches.
  for (UINTN i = 0; i < count && !found; ++i)
    if (handles[i] != ownVolume && VolumeHasFile(handles[i], path)) found = handles[i];
  gBS->FreePool(handles);
  return found;
}

EFI_STATUS PlatformStartLoader(EFI_HANDLE volume, const CHAR16 *path) {
  const EFI_DEVICE_PATH_PROTOCOL *volumePath = GetHandleDevicePath(volume);
  if (!volumePath) return EFI_NOT_FOUND;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> filePath(DevicePathAppendFile(volumePath, path));
  if (!filePath) return EFI_OUT_OF_RESOURCES;
  EFI_HANDLE image = nullptr;
  // Boot policy: the loader is started as a boot selection, as the firmware would.
  EFI_STATUS status = gBS->LoadImage(1, gImageHandle, filePath.Get(), nullptr, 0, &image);
  if (EFI_ERROR(status)) {
    ConsolePrint("%S cannot be loaded (status 0x%08X)\n", path, status);
    return status;
  }
  UINTN exitDataSize = 0;
  CHAR16 *exitData = nullptr;
  // Control comes back only when the loader exits or cannot be started.
  status = gBS->StartImage(image, &exitDataSize, &exitData);
  // Exit data is a pool buffer that the caller of StartImage must free; it stays null when the
  // loader gives none.
  if (exitData) gBS->FreePool(exitData);
  return status;
}
