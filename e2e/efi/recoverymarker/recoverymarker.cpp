// A stand-in for a recovery image: says how it was reached (a file on which partition,
// or a file of a firmware volume) and returns success, as a recovery image that has done
// its work would, so that the loader goes on with its boot.
#include "console/console.h"
#include "e2e/qemu_debug_ports.h"
#include "efi/protocols/vendor_boot.h"
#include "firmware/device_path.h"
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "firmware/text.h"

namespace {

void Announce(const CHAR8 *format, ...) {
  CHAR8 line[256];
  FormatArgs args;
  FORMAT_ARGS_START(args, format);
  FormatStringV(line, sizeof line, format, args);
  FORMAT_ARGS_END(args);
  ConsolePrint("%a", line);
  DebugConsoleWrite(line);
}

bool IsFirmwareFileNode(const EFI_DEVICE_PATH_PROTOCOL *node, const EFI_GUID &file) {
  if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_PIWG_FW_FILE_DP ||
      DevicePathNodeLength(node) != sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH))
    return false;
  EFI_GUID name;
  MemCopy(&name, reinterpret_cast<const UINT8 *>(node) + sizeof *node, sizeof name);
  return GuidEqual(name, file);
}

void DescribeOrigin(const EFI_LOADED_IMAGE_PROTOCOL *image) {
  const EFI_DEVICE_PATH_PROTOCOL *path = image->FilePath;
  const EFI_DEVICE_PATH_PROTOCOL *fileNode = DevicePathFindNode(path, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP);
  if (fileNode && IsFirmwareFileNode(fileNode, FIRMWARE_RECOVERY_IMAGE_FILE_GUID)) {
    Announce("RECOVERY-MARKER: loaded as the firmware volume's recovery image\n");
    return;
  }
  PoolPtr<CHAR8> file(DevicePathToFileText(path, true));
  const INT32 partition = GetGptPartitionNumber(GetHandleDevicePath(image->DeviceHandle));
  Announce("RECOVERY-MARKER: loaded as %a from partition %d\n", file ? file.Get() : "(no file)", partition);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI EfiAppMain(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  FirmwareRefsSet(imageHandle, systemTable);
  if (!gBS) return EFI_INVALID_PARAMETER;
  Announce("RECOVERY-MARKER: started\n");
  void *interface = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(gImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface)))
    DescribeOrigin(static_cast<const EFI_LOADED_IMAGE_PROTOCOL *>(interface));
  Announce("RECOVERY-MARKER: returning 0x%08X\n", EFI_SUCCESS);
  return EFI_SUCCESS;
}
