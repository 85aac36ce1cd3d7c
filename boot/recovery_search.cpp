// When the auxiliary boot partition has no recovery loader, it is looked for on every
// block device whose auxiliary boot configuration names the same root.
#include "boot/boot_layout.h"
#include "boot/boot_volume.h"
#include "boot/recovery_loader.h"
#include "display/graphics_configuration.h"
#include "firmware/device_path.h"
#include "firmware/file.h"
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "firmware/handle_list.h"
#include "firmware/text.h"
#include "plist/plist.h"

namespace {

// The boot volume's current root folder holds a configuration naming rootUuid.
bool ConfigurationNamesRoot(const CHAR8 *rootUuid) {
  VOID *buffer = nullptr;
  if (EFI_ERROR(ReadWholeFile(nullptr, kAuxConfigPath, &buffer, nullptr, true))) return false;
  PoolPtr<CHAR8> text(static_cast<CHAR8 *>(buffer));
  PlistNode *root = nullptr;
  if (EFI_ERROR(PlistParse(text.Get(), &root))) return false;
  ScopeExit freeTree([&] { PlistFree(root); });
  const CHAR8 *uuid = PlistGetString(root, "Root UUID", nullptr);
  return uuid && StrCompare(uuid, rootUuid) == 0;
}

// The handle's recovery loader, loaded, when its volume's auxiliary boot folder names
// rootUuid. The boot volume is borrowed for the look and given back as it was.
bool LoadIfVolumeNamesRoot(EFI_HANDLE handle, const CHAR8 *rootUuid, EFI_HANDLE *imageOut) {
  const FileBootVolume saved = FileGetBootVolume();
  FileSetBootVolume({});
  ScopeExit restoreBootVolume([&] { FileSetBootVolume(saved); });

  const EFI_DEVICE_PATH_PROTOCOL *volumePath = GetHandleDevicePath(handle);
  if (!volumePath) return false;
  PoolPtr<EFI_DEVICE_PATH_PROTOCOL> loaderPath(DevicePathAppendFile(volumePath, kRecoveryLoaderPath));
  if (!loaderPath) return false;
  EFI_HANDLE image = nullptr;
  if (EFI_ERROR(gBS->LoadImage(0, gImageHandle, loaderPath.Get(), nullptr, 0, &image))) return false;
  bool passed = false;
  ScopeExit unloadUnlessPassed([&] {
    if (!passed) gBS->UnloadImage(image);
  });

  EFI_FILE_PROTOCOL *volumeRoot = nullptr;
  if (EFI_ERROR(OpenVolumeRoot(handle, &volumeRoot))) return false;
  ScopeExit closeVolumeRoot([&] { volumeRoot->Close(volumeRoot); });
  EFI_FILE_PROTOCOL *folder = nullptr;
  if (EFI_ERROR(ChooseBootFolder(volumeRoot, &folder))) return false;
  ScopeExit closeFolder([&] { folder->Close(folder); });
  FileSetBootVolume({folder, nullptr});

  passed = ConfigurationNamesRoot(rootUuid);
  if (passed) *imageOut = image;
  return passed;
}

}  // namespace

EFI_STATUS FindRecoveryLoaderByRootUuid(const CHAR8 *rootUuid, EFI_HANDLE *imageOut) {
  *imageOut = nullptr;
  PrepareDisplay(true, false);
  HandleList handles;
  const EFI_STATUS listed = HandleListByProtocol(EFI_BLOCK_IO_PROTOCOL_GUID, &handles);
  if (EFI_ERROR(listed)) return listed;
  for (EFI_HANDLE handle : handles)
    if (LoadIfVolumeNamesRoot(handle, rootUuid, imageOut)) return EFI_SUCCESS;
  return EFI_NOT_FOUND;
}
