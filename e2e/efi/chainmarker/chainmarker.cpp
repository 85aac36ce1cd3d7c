// A stand-in for another loader: announces itself and the partition it was loaded from,
// and returns a status no firmware call in the chain would produce, so a scenario can
// see that exact status come back.
#include "console/console.h"
#include "e2e/qemu_debug_ports.h"
#include "firmware/device_path.h"
#include "firmware/firmware_refs.h"

namespace {

constexpr EFI_STATUS kMarkerStatus = EFI_ACCESS_DENIED;

void Announce(const CHAR8 *format, UINT32 value = 0) {
  CHAR8 line[128];
  FormatString(line, sizeof line, format, value);
  ConsolePrint("%a", line);
  DebugConsoleWrite(line);
}

// The number of the hard-drive partition node in the image's device path; 0 for none.
UINT32 OwnPartitionNumber() {
  void *interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(gImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface))) return 0;
  const EFI_DEVICE_PATH_PROTOCOL *node =
      GetHandleDevicePath(static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(interface)->DeviceHandle);
  for (; node && !DevicePathIsEnd(node) && DevicePathNodeLength(node) >= sizeof *node;
       node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(node) +
                                                                 DevicePathNodeLength(node))) {
    if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_HARDDRIVE_DP &&
        DevicePathNodeLength(node) >= sizeof(HARDDRIVE_DEVICE_PATH))
      return reinterpret_cast<const HARDDRIVE_DEVICE_PATH *>(node)->PartitionNumber;
  }
  return 0;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI EfiAppMain(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable) {
  FirmwareRefsSet(imageHandle, systemTable);
  if (!gBS) return EFI_INVALID_PARAMETER;
  Announce("CHAIN-MARKER: started\n");
  Announce("CHAIN-MARKER: loaded from partition %d\n", OwnPartitionNumber());
  Announce("CHAIN-MARKER: returning 0x%08X\n", kMarkerStatus);
  return kMarkerStatus;
}
