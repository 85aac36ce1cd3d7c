/*
 * Starts an EFI image from the first file-system volume that holds it. ChainLoadFromAnyVolume
 * converts the path once, probes the volumes in list order with VolumeHasFile and passes the first
 * match to LoadAndStart. That result is final: if the image fails to load or start, later volumes
 * are not tried.
 */
#include "boot/chain_load.h"

#include "firmware/device_path.h"
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "firmware/handle_list.h"
#include "firmware/protocol_lookup.h"
#include "firmware/text.h"

namespace {

// True when the volume on handle has a file at widePath.
bool VolumeHasFile(EFI_HANDLE handle, const CHAR16 *widePath) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
  if (EFI_ERROR(ProtocolFromHandle(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs))) return false;
  EFI_FILE_PROTOCOL *root = nullptr;
  if (EFI_ERROR(fs->OpenVolume(fs, &root)) || !root) return false;
  EFI_FILE_PROTOCOL *file = nullptr;
  const EFI_STATUS opened = root->Open(root, &file, widePath, EFI_FILE_MODE_READ, EFI_FILE_READ_ONLY);
  // The root is closed before the result is checked, so neither outcome leaks it; the opened file
  // has its own handle.
  root->Close(root);
  if (EFI_ERROR(opened) || !file) return false;
  file->Close(file);
  return true;
}

EFI_STATUS LoadAndStart(EFI_HANDLE volume, const CHAR16 *widePath) {
  EFI_DEVICE_PATH_PROTOCOL *volumePath = GetHandleDevicePath(volume);
  if (!volumePath) return EFI_NOT_FOUND;
  // The volume's own device path goes in front, so the firmware loads from the volume just probed;
  // with no source buffer, LoadImage reads the file itself.
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> fullPath(DevicePathAppendFile(volumePath, widePath));
  if (!fullPath) return EFI_OUT_OF_RESOURCES;
  EFI_HANDLE image = nullptr;
  EFI_STATUS status = gBS->LoadImage(1, gImageHandle, fullPath.Get(), nullptr, 0, &image);
  if (EFI_ERROR(status)) return status;
  EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
  status = ProtocolFromHandle(image, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded);
  if (EFI_ERROR(status)) {
    // A loaded image that will not be started has to be unloaded, or it would stay in memory.
    gBS->UnloadImage(image);
    return status;
  }
  UINTN exitDataSize = 0;
  // Control comes back only if the image exits or cannot be started.
  return gBS->StartImage(image, &exitDataSize, nullptr);
}

}  // namespace

EFI_STATUS ChainLoadFromAnyVolume(const CHAR8 *path) {
  PoolPtr<CHAR16> widePath(Utf8ToUtf16Alloc(path, StrLength(path)));
  if (!widePath) return EFI_OUT_OF_RESOURCES;
  // A volume's file system separates names only with backslashes and refuses '/'.
  for (CHAR16 *unit = widePath.Get(); *unit; ++unit)
    if (*unit == u'/') *unit = u'\\';
  HandleList handles;
  const EFI_STATUS listed = HandleListByProtocol(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &handles);
  if (EFI_ERROR(listed)) return listed;
  for (EFI_HANDLE handle : handles)
    if (VolumeHasFile(handle, widePath.Get())) return LoadAndStart(handle, widePath.Get());
  return listed;
}
