// Partitions in device paths: the GPT partition number and the handle of a sibling partition.
#include "firmware/device_path.h"
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "firmware/handle_list.h"
#include "firmware/text.h"

namespace {

bool IsHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_HARDDRIVE_DP;
}

// Two paths of the same node count name partitions of one disk when every node agrees
// except the hard-drive nodes, which must stand at the same place in both.
bool SameDiskNodes(const EFI_DEVICE_PATH_PROTOCOL *a, const EFI_DEVICE_PATH_PROTOCOL *b) {
  for (; !DevicePathStopsAt(a) && !DevicePathStopsAt(b); a = DevicePathNextNode(a), b = DevicePathNextNode(b)) {
    if (IsHardDriveNode(a) || IsHardDriveNode(b)) {
      if (!IsHardDriveNode(a) || !IsHardDriveNode(b)) return false;
      continue;
    }
    const UINTN length = DevicePathNodeLength(a);
    if (length != DevicePathNodeLength(b) || MemCompare(a, b, length) != 0) return false;
  }
  return DevicePathStopsAt(a) && DevicePathStopsAt(b);
}

}  // namespace

INT32 GetGptPartitionNumber(const EFI_DEVICE_PATH_PROTOCOL *path) {
  if (!path) return -1;
  for (const EFI_DEVICE_PATH_PROTOCOL *n = path; !DevicePathStopsAt(n); n = DevicePathNextNode(n)) {
    // A node too short for the record would put its format bytes in the next node.
    if (!IsHardDriveNode(n) || DevicePathNodeLength(n) < sizeof(HARDDRIVE_DEVICE_PATH)) continue;
    const auto *hd = reinterpret_cast<const HARDDRIVE_DEVICE_PATH *>(n);
    if (hd->MBRType == MBR_TYPE_EFI_PARTITION_TABLE_HEADER && hd->SignatureType == SIGNATURE_TYPE_GUID)
      return static_cast<INT32>(hd->PartitionNumber);
  }
  return -1;
}

EFI_HANDLE FindPartitionHandle(const EFI_DEVICE_PATH_PROTOCOL *path, INT32 partitionNumber) {
  const UINTN nodeCount = DevicePathNodeCount(path);
  if (nodeCount == 0 || partitionNumber < 0 || !gBS) return nullptr;
  HandleList handles;
  if (EFI_ERROR(HandleListByProtocol(EFI_BLOCK_IO_PROTOCOL_GUID, &handles))) return nullptr;
  for (EFI_HANDLE handle : handles) {
    const EFI_DEVICE_PATH_PROTOCOL *candidate = GetHandleDevicePath(handle);
    if (!candidate || DevicePathNodeCount(candidate) != nodeCount) continue;
    if (!SameDiskNodes(path, candidate)) continue;
    if (GetGptPartitionNumber(candidate) == partitionNumber) return handle;
  }
  return nullptr;
}
