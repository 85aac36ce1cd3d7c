#include "boot/boot_layout.h"
#include "boot/boot_volume.h"

namespace {

constexpr const CHAR16 *kAuxFolders[] = {kAuxFolderR, kAuxFolderP, kAuxFolderS};
constexpr UINTN kAuxFolderCount = sizeof kAuxFolders / sizeof kAuxFolders[0];

// Indexed by which folders opened (R = 1, P = 2, S = 4): of two, the later one in the
// cycle R, P, S, R; with all three, R; -1 for none.
constexpr INT32 kChoiceByOpened[8] = {-1, 0, 1, 1, 2, 0, 2, 0};

}  // namespace

EFI_STATUS ChooseBootFolder(EFI_FILE_PROTOCOL *volumeRoot, EFI_FILE_PROTOCOL **folderOut) {
  *folderOut = nullptr;
  EFI_FILE_PROTOCOL *opened[kAuxFolderCount] = {};
  UINTN openedMask = 0;
  for (UINTN i = 0; i < kAuxFolderCount; ++i) {
    if (!EFI_ERROR(volumeRoot->Open(volumeRoot, &opened[i], kAuxFolders[i], EFI_FILE_MODE_READ, 0)) && opened[i])
      openedMask |= 1u << i;
    else
      opened[i] = nullptr;
  }
  const INT32 chosen = kChoiceByOpened[openedMask];
  for (UINTN i = 0; i < kAuxFolderCount; ++i)
    if (opened[i] && static_cast<INT32>(i) != chosen) opened[i]->Close(opened[i]);
  if (chosen < 0) return EFI_NOT_FOUND;
  *folderOut = opened[chosen];
  return EFI_SUCCESS;
}
