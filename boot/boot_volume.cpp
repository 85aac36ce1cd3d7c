/*
 * Settles where the boot files are read from and records it through FileSetBootVolume: an open
 * folder on a file system, or a load-file protocol when the device has none. OpenBootVolume tries
 * the volume root with the kernel probe file, then an auxiliary folder, then, if allowed, the
 * wipe-key folder and at last the bare root. OpenBootVolumeOrDetect wraps it in a strict first
 * attempt, a search of other volumes and a lenient final attempt. The recorded folder stays open
 * after the return.
 */
#include "boot/boot_volume.h"

#include "boot/boot_layout.h"
#include "state/boot_mode.h"
#include "state/boot_observer.h"
#include "firmware/device_path.h"
#include "firmware/file.h"
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "firmware/protocol_lookup.h"
#include "firmware/text.h"

namespace {

bool IsSeparator(CHAR8 c) { return c == '\\' || c == '/'; }

// The loader's own folder when it holds the wipe-key file; null with success when the
// volume root is to stay the root folder.
[[nodiscard]] EFI_STATUS OpenWipeKeyFolder(EFI_FILE_PROTOCOL *volumeRoot, const EFI_DEVICE_PATH_PROTOCOL *bootFilePath,
                                           EFI_FILE_PROTOCOL **folderOut) {
  *folderOut = nullptr;
  PoolPtr<CHAR8> text(DevicePathToFileText(bootFilePath, true));
  // A path that gives no text is not an error: the caller then falls back to the volume root.
  if (!text) return EFI_SUCCESS;
  const CHAR8 *path = text.Get();
  if (!IsSeparator(path[0]) || !path[1]) return EFI_SUCCESS;
  UINTN cut = 0;
  // The last separator ends the folder name: "\EFI\BOOT\x.efi" gives cut 9 and "\EFI\BOOT".
  // Starting at 1 skips the leading separator, so "\x.efi" leaves cut at 0 and the root stays.
  for (UINTN i = 1; path[i]; ++i)
    if (IsSeparator(path[i])) cut = i;
  if (cut == 0) return EFI_SUCCESS;
  PoolPtr<CHAR16> folderName(Utf8ToUtf16Alloc(path, cut));
  if (!folderName) return EFI_OUT_OF_RESOURCES;
  EFI_FILE_PROTOCOL *folder = nullptr;
  const EFI_STATUS status = volumeRoot->Open(volumeRoot, &folder, folderName.Get(), EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(status)) return status;
  if (FolderHasEntry(folder, kWipeKeyFileName)) {
    *folderOut = folder;
    return EFI_SUCCESS;
  }
  folder->Close(folder);
  return EFI_SUCCESS;
}

// A folder other than the volume root holds the boot files of an auxiliary boot partition.
[[nodiscard]] EFI_STATUS UseAuxFolder(EFI_FILE_PROTOCOL *folder) {
  // The folder must still be open here, since it becomes the root for later reads. The mode bit
  // also makes GatherBootOptions load the configuration on a safe boot.
  FileSetBootVolume({folder, nullptr});
  BootModeUpdate(BOOT_MODE_AUX_PARTITION, 0);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS OpenVolumeRoot(EFI_HANDLE handle, EFI_FILE_PROTOCOL **rootOut) {
  *rootOut = nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fileSystem = nullptr;
  EFI_STATUS status = ProtocolFromHandle(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fileSystem);
  if (EFI_ERROR(status)) return status;
  if (!fileSystem) return EFI_UNSUPPORTED;
  status = fileSystem->OpenVolume(fileSystem, rootOut);
  // Success with a null root becomes an error, so callers need only check the status before using
  // the pointer.
  if (!EFI_ERROR(status) && !*rootOut) status = EFI_DEVICE_ERROR;
  return status;
}

bool FolderHasEntry(EFI_FILE_PROTOCOL *folder, const CHAR16 *name) {
  EFI_FILE_PROTOCOL *entry = nullptr;
  // Opening is the existence test, so a folder counts as well as a file, and an entry that fails
  // to open counts as absent.
  if (EFI_ERROR(folder->Open(folder, &entry, name, EFI_FILE_MODE_READ, 0)) || !entry) return false;
  entry->Close(entry);
  return true;
}

EFI_STATUS OpenBootVolume(EFI_HANDLE deviceHandle, const EFI_DEVICE_PATH_PROTOCOL *bootFilePath,
                          bool allowWipeKeyFolder) {
  // Clearing the earlier choice first means a failed attempt does not leave a previous volume
  // recorded.
  FileSetBootVolume({});
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fileSystem = nullptr;
  if (EFI_ERROR(ProtocolFromHandle(deviceHandle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fileSystem)) || !fileSystem) {
    // No file system: every file is fetched through the device (a network boot).
    EFI_LOAD_FILE_PROTOCOL *loadFile = nullptr;
    EFI_STATUS status = ProtocolFromHandle(deviceHandle, EFI_LOAD_FILE_PROTOCOL_GUID, &loadFile);
    if (!EFI_ERROR(status) && !loadFile) status = EFI_UNSUPPORTED;
    if (!EFI_ERROR(status)) FileSetBootVolume({nullptr, loadFile});
    if (!EFI_ERROR(status)) ObserveBootFolder(deviceHandle, BOOT_FOLDER_LOAD_FILE, nullptr);
    return status;
  }

  EFI_FILE_PROTOCOL *volumeRoot = nullptr;
  EFI_STATUS status = OpenVolumeRoot(deviceHandle, &volumeRoot);
  if (EFI_ERROR(status)) return status;
  // Unless it becomes the root folder, the volume root is closed on the way out; a chosen
  // folder stays open on its own.
  ScopeExit closeVolumeRoot([&] { volumeRoot->Close(volumeRoot); });

  if (FolderHasEntry(volumeRoot, kKernelProbePath)) {
    // Without this the guard would close the very handle that is recorded on the next line.
    closeVolumeRoot.Dismiss();
    FileSetBootVolume({volumeRoot, nullptr});
    ObserveBootFolder(deviceHandle, BOOT_FOLDER_VOLUME_ROOT, volumeRoot);
    return EFI_SUCCESS;
  }
  EFI_FILE_PROTOCOL *folder = nullptr;
  // A failure here is not returned; only a null folder matters, and it moves the search on to the
  // next choice.
  if (!EFI_ERROR(ChooseBootFolder(volumeRoot, &folder))) ObserveBootFolder(deviceHandle, BOOT_FOLDER_AUX, folder);
  if (folder) return UseAuxFolder(folder);
  if (!allowWipeKeyFolder) return EFI_NOT_FOUND;

  status = OpenWipeKeyFolder(volumeRoot, bootFilePath, &folder);
  if (EFI_ERROR(status)) return status;
  if (folder) ObserveBootFolder(deviceHandle, BOOT_FOLDER_WIPE_KEY, folder);
  if (folder) return UseAuxFolder(folder);
  // Nothing marked a folder, so the bare root is accepted even though the kernel probe failed on
  // it.
  closeVolumeRoot.Dismiss();
  FileSetBootVolume({volumeRoot, nullptr});
  ObserveBootFolder(deviceHandle, BOOT_FOLDER_VOLUME_ROOT, volumeRoot);
  return EFI_SUCCESS;
}

EFI_STATUS OpenBootVolumeOrDetect(EFI_HANDLE *deviceHandleInOut, EFI_DEVICE_PATH_PROTOCOL **bootFilePathInOut,
                                  bool detect) {
  if (detect) {
    // The strict attempt passes false, so a volume without a boot folder fails here instead of
    // settling for its bare root.
    if (!EFI_ERROR(OpenBootVolume(*deviceHandleInOut, *bootFilePathInOut, false))) return EFI_SUCCESS;
    EFI_HANDLE detectedHandle = nullptr;
    EFI_DEVICE_PATH_PROTOCOL *detectedPath = nullptr;
    // When detection fails, the caller's handle and path stay as they were, and the last attempt
    // goes to the loader's own volume.
    if (!EFI_ERROR(DetectBootVolume(&detectedHandle, &detectedPath))) {
      *deviceHandleInOut = detectedHandle;
      *bootFilePathInOut = detectedPath;
    }
  }
  return OpenBootVolume(*deviceHandleInOut, *bootFilePathInOut, true);
}
