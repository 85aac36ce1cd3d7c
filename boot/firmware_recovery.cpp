#include "boot/firmware_recovery.h"

#include "state/boot_mode.h"
#include "display/graphics_configuration.h"
#include "efi/protocols/vendor_boot.h"
#include "firmware/device_path.h"
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "firmware/text.h"

namespace {

constinit bool gFirmwareRecoveryStarted = false;

// A 4-byte platform variable; false when it cannot be read as exactly that.
bool ReadPlatformWord(const CHAR16 *name, UINT32 *value, UINT32 *attributes) {
  UINTN size = sizeof *value;
  *attributes = 0;
  return !EFI_ERROR(gRT->GetVariable(name, &LOADER_PLATFORM_VARIABLE_GUID, attributes, &size, value));
}

bool HasRecoveryImage(EFI_HANDLE handle) {
  VOID *marker = nullptr, *interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(handle, &FIRMWARE_RECOVERY_VOLUME_MARKER_GUID, &marker))) return false;
  if (EFI_ERROR(gBS->HandleProtocol(handle, &FIRMWARE_VOLUME_PROTOCOL_GUID, &interface)) || !interface) return false;
  auto *volume = static_cast<FIRMWARE_VOLUME_PROTOCOL *>(interface);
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
  MEDIA_FW_VOL_FILEPATH_DEVICE_PATH node = {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP,
                                            {sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH), 0},
                                            FIRMWARE_RECOVERY_IMAGE_FILE_GUID};
  MemCopy(path + body, &node, sizeof node);
  const EFI_DEVICE_PATH_PROTOCOL end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  MemCopy(path + body + sizeof node, &end, sizeof end);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path);
}

// True when the image was started and came back with success.
bool StartFromFirstVolumeWithImage() {
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &FIRMWARE_VOLUME_PROTOCOL_GUID, nullptr, &count, &handles)))
    return false;
  ScopeExit freeHandles([&] { gBS->FreePool(handles); });
  for (UINTN i = 0; i < count; ++i) {
    if (!HasRecoveryImage(handles[i])) continue;
    PoolPtr<EFI_DEVICE_PATH_PROTOCOL> path(RecoveryImagePath(handles[i]));
    if (!path) return false;
    EFI_HANDLE image = nullptr;
    if (EFI_ERROR(gBS->LoadImage(0, gImageHandle, path.Get(), nullptr, 0, &image))) return false;
    UINTN exitDataSize = 0;
    return !EFI_ERROR(gBS->StartImage(image, &exitDataSize, nullptr));
  }
  return false;
}

}  // namespace

VOID FirmwareRecoveryReset() { gFirmwareRecoveryStarted = false; }

bool CheckPickerEntry() {
  UINT32 value = 0, attributes = 0;
  // Only a reason the picker left for this boot (volatile) decides on its own.
  if (ReadPlatformWord(u"PickerEntryReason", &value, &attributes) && !(attributes & EFI_VARIABLE_NON_VOLATILE))
    return true;
  if (ReadPlatformWord(u"BootCurrent", &value, &attributes))
    return !(attributes & EFI_VARIABLE_NON_VOLATILE) && value == 0;
  return false;
}

EFI_STATUS StartFirmwareRecovery() {
  if (!BootModeTest(BOOT_MODE_RECOVERY_REQUESTED) || CheckPickerEntry() || gFirmwareRecoveryStarted)
    return EFI_SUCCESS;
  PrepareDisplay(true, false);
  if (StartFromFirstVolumeWithImage())
    gFirmwareRecoveryStarted = true;
  else
    BootModeUpdate(0, BOOT_MODE_RECOVERY_REQUESTED);
  return EFI_SUCCESS;
}
