// The boot volume and the folder on it that the boot files are read from.
#pragma once
#include "efi/efi.h"

// Opens the loader's own volume; with detect, one found by DetectBootVolume when the own
// volume has no boot folder (the handle and file path are then replaced).
[[nodiscard]] EFI_STATUS OpenBootVolumeOrDetect(EFI_HANDLE *deviceHandleInOut,
                                                EFI_DEVICE_PATH_PROTOCOL **bootFilePathInOut, bool detect);
// Sets the boot volume's root folder (or, without a file system, its load-file protocol).
// The root is the volume root when it holds the kernel, else an auxiliary boot folder;
// with allowWipeKeyFolder the loader's own folder when it holds the wipe-key file, and
// otherwise the volume root. EFI_NOT_FOUND when no boot folder qualifies.
[[nodiscard]] EFI_STATUS OpenBootVolume(EFI_HANDLE deviceHandle, const EFI_DEVICE_PATH_PROTOCOL *bootFilePath,
                                        bool allowWipeKeyFolder);
// One of the auxiliary boot folders in volumeRoot, open; EFI_NOT_FOUND when there is none.
[[nodiscard]] EFI_STATUS ChooseBootFolder(EFI_FILE_PROTOCOL *volumeRoot, EFI_FILE_PROTOCOL **folderOut);
// The volume holding the most telling boot layout, and the loader path that goes with it
// (a device path in a buffer of the program, never freed).
[[nodiscard]] EFI_STATUS DetectBootVolume(EFI_HANDLE *deviceHandleOut, EFI_DEVICE_PATH_PROTOCOL **bootFilePathOut);
// Volume helpers for boot-volume discovery.
[[nodiscard]] EFI_STATUS OpenVolumeRoot(EFI_HANDLE handle, EFI_FILE_PROTOCOL **rootOut);
bool FolderHasEntry(EFI_FILE_PROTOCOL *folder, const CHAR16 *name);
