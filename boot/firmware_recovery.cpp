#include "boot/firmware_recovery.h"

#include "state/boot_mode.h"
#include "display/graphics_configuration.h"
#include "efi/protocols/vendor_boot.h"
#include "firmware/device_path.h"
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "firmware/handle_list.h"
#include "arch/image_state.h"
#include "firmware/protocol_lookup.h"
#include "firmware/text.h"
#include "firmware/variables.h"

namespace {

IMAGE_STATE constinit bool gFirmwareRecoveryStarted = false;

bool HasRecoveryImage(EFI_HANDLE handle) {
  void *marker = nullptr;
  FIRMWARE_VOLUME_PROTOCOL *volume = nullptr;
  if (EFI_ERROR(ProtocolFromHandle(handle, FIRMWARE_RECOVERY_VOLUME_MARKER_GUID, &marker))) return false;
  if (EFI_ERROR(ProtocolFromHandle(handle, FIRMWARE_VOLUME_PROTOCOL_GUID, &volume)) || !volume) return false;
  // No buffer: only whether the file is there. A pointer to a null pointer would have the
  // volume allocate and read the whole image.
  UINTN size = 0;
  UINT8 type = 0;
  UINT32 attributes = 0, authentication = 0;
  return !EFI_ERROR(volume->ReadFile(volume, &FIRMWARE_RECOVERY_IMAGE_FILE_GUID, nullptr, &size, &type, &attributes,
                                     &authentication));
}

// The volume's device path followed by a firmware-volume file node for the recovery image.
EFI_DEVICE_PATH_PROTOCOL *RecoveryImagePath(EFI_HANDLE handle) {
  const EFI_DEVICE_PATH_PROTOCOL *volumePath = GetHandleDevicePath(handle);
  if (!volumePath) return nullptr;
  const UINTN body = DevicePathSize(volumePath) - sizeof(EFI_DEVICE_PATH_PROTOCOL);
  const UINTN total = body + sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  auto *path = static_cast<UINT8 *>(PoolAlloc(total));
  if (!path) return nullptr;
  MemCopy(path, volumePath, body);
  MEDIA_FW_VOL_FILEPATH_DEVICE_PATH node = {MEDIA_DEVICE_PATH,
                                            MEDIA_PIWG_FW_FILE_DP,
                                            {sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH), 0},
                                            FIRMWARE_RECOVERY_IMAGE_FILE_GUID};
  MemCopy(path + body, &node, sizeof node);
  const EFI_DEVICE_PATH_PROTOCOL end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  MemCopy(path + body + sizeof node, &end, sizeof end);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path);
}

// True when the image was started and came back with success.
bool StartFromFirstVolumeWithImage() {
  HandleList handles;
  if (EFI_ERROR(HandleListByProtocol(FIRMWARE_VOLUME_PROTOCOL_GUID, &handles))) return false;
  for (EFI_HANDLE handle : handles) {
    if (!HasRecoveryImage(handle)) continue;
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> path(RecoveryImagePath(handle));
    if (!path) return false;
    EFI_HANDLE image = nullptr;
    if (EFI_ERROR(gBS->LoadImage(0, gImageHandle, path.Get(), nullptr, 0, &image))) return false;
    UINTN exitDataSize = 0;
    return !EFI_ERROR(gBS->StartImage(image, &exitDataSize, nullptr));
  }
  return false;
}

}  // namespace

bool CheckPickerEntry() {
  UINT32 reason = 0, attributes = 0;
  // Only a reason the picker left for this boot (volatile) decides on its own.
  if (!EFI_ERROR(VariableReadAtMost(u"PickerEntryReason", LOADER_PLATFORM_VARIABLE_GUID, &reason, sizeof reason,
                                    nullptr, &attributes)) &&
      !(attributes & EFI_VARIABLE_NON_VOLATILE))
    return true;
  // Its own value: a shorter "BootCurrent" must not be read with the reason's upper bytes.
  UINT32 current = 0;
  if (!EFI_ERROR(VariableReadAtMost(u"BootCurrent", LOADER_PLATFORM_VARIABLE_GUID, &current, sizeof current, nullptr,
                                    &attributes)))
    return !(attributes & EFI_VARIABLE_NON_VOLATILE) && current == 0;
  return false;
}

EFI_STATUS StartFirmwareRecovery() {
  if (!BootModeTest(BOOT_MODE_RECOVERY_REQUESTED) || CheckPickerEntry() || gFirmwareRecoveryStarted) return EFI_SUCCESS;
  (void)PrepareDisplay(true, false);
  if (StartFromFirstVolumeWithImage())
    gFirmwareRecoveryStarted = true;
  else
    BootModeUpdate(0, BOOT_MODE_RECOVERY_REQUESTED);
  return EFI_SUCCESS;
}
