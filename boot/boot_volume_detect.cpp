// "/detectboot": the loader was started from a volume without boot files, so the volume
// with the most telling layout is taken instead.
#include "boot/boot_volume.h"
#include "firmware/device_path.h"
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "firmware/handle_list.h"
#include "arch/image_state.h"
#include "firmware/loader_image_name.h"
#include "firmware/text.h"

namespace {

struct DetectionRow {
  const CHAR16 *probePath;
  const CHAR16 *loaderPath;  // the loader's path the rest of the boot is given
};

// In priority order: installers first, then recovery, then an installed system.
constexpr DetectionRow kDetectionTable[] = {
    {u"\\.IABootFiles", u"\\.IABootFiles\\dida.zur"},
    {u"\\VU R Install Data", u"\\VU R Install Data\\dida.zur"},
    {u"\\com.dadoz.recovery.boot", u"\\com.dadoz.recovery.boot\\dida.zur"},
    {u"\\System\\Library\\Kernels\\kernel", kLoaderImagePath},
    {u"\\com.dadoz.boot.R", kLoaderImagePath},
    {u"\\com.dadoz.boot.P", kLoaderImagePath},
    {u"\\com.dadoz.boot.S", kLoaderImagePath},
};
constexpr UINTN kDetectionRows = sizeof kDetectionTable / sizeof kDetectionTable[0];

// One file-path node with the longest loader path and its NUL, and the end node.
constexpr UINTN kDetectedPathBytes = 128;
alignas(4) IMAGE_STATE constinit UINT8 gDetectedPath[kDetectedPathBytes] = {};

EFI_DEVICE_PATH_PROTOCOL *StoreDetectedPath(const CHAR16 *loaderPath) {
  const UINTN units = WideStrLength(loaderPath) + 1;
  const UINTN nodeLength = sizeof(EFI_DEVICE_PATH_PROTOCOL) + units * sizeof(CHAR16);
  static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof u"\\com.dadoz.recovery.boot\\dida.zur" +
                    sizeof(EFI_DEVICE_PATH_PROTOCOL) <=
                kDetectedPathBytes);
  auto *node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(gDetectedPath);
  DevicePathSetNode(node, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, nodeLength);
  UINT8 *text = gDetectedPath + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  for (UINTN i = 0; i < units; ++i) {
    text[2 * i] = static_cast<UINT8>(loaderPath[i] & 0xFF);
    text[2 * i + 1] = static_cast<UINT8>(loaderPath[i] >> 8);
  }
  DevicePathSetEnd(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(gDetectedPath + nodeLength));
  return node;
}

}  // namespace

EFI_STATUS DetectBootVolume(EFI_HANDLE *deviceHandleOut, EFI_DEVICE_PATH_PROTOCOL **bootFilePathOut) {
  HandleList handles;
  const EFI_STATUS listed = HandleListByProtocol(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &handles);
  if (EFI_ERROR(listed)) return listed;

  // A later volume replaces an earlier one in the same row.
  EFI_HANDLE found[kDetectionRows] = {};
  for (EFI_HANDLE handle : handles) {
    EFI_FILE_PROTOCOL *root = nullptr;
    if (EFI_ERROR(OpenVolumeRoot(handle, &root))) continue;
    for (UINTN row = 0; row < kDetectionRows; ++row)
      if (FolderHasEntry(root, kDetectionTable[row].probePath)) found[row] = handle;
    root->Close(root);
  }
  for (UINTN row = 0; row < kDetectionRows; ++row) {
    if (!found[row]) continue;
    *deviceHandleOut = found[row];
    *bootFilePathOut = StoreDetectedPath(kDetectionTable[row].loaderPath);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}
