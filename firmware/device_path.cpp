#include "firmware/device_path.h"

#include "firmware/firmware_refs.h"
#include "firmware/memory.h"
#include "firmware/text.h"

namespace {

constexpr UINTN kNodeHeader = sizeof(EFI_DEVICE_PATH_PROTOCOL);
// A node length below the header cannot advance the walk: it ends the path.
bool NodeIsUsable(const EFI_DEVICE_PATH_PROTOCOL *node) { return DevicePathNodeLength(node) >= kNodeHeader; }

const EFI_DEVICE_PATH_PROTOCOL *NextNode(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(node) +
                                                            DevicePathNodeLength(node));
}

void SetNode(EFI_DEVICE_PATH_PROTOCOL *node, UINT8 type, UINT8 subType, UINTN length) {
  node->Type = type;
  node->SubType = subType;
  node->Length[0] = static_cast<UINT8>(length & 0xFF);
  node->Length[1] = static_cast<UINT8>(length >> 8);
}

// Bytes of the nodes before the end node (or before the first unusable node).
UINTN DevicePathBodySize(const EFI_DEVICE_PATH_PROTOCOL *path) {
  UINTN size = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *n = path; !DevicePathIsEnd(n) && NodeIsUsable(n); n = NextNode(n))
    size += DevicePathNodeLength(n);
  return size;
}

}  // namespace

UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *path) {
  return path ? DevicePathBodySize(path) + kNodeHeader : 0;
}

UINTN DevicePathNodeCount(const EFI_DEVICE_PATH_PROTOCOL *path) {
  if (!path) return 0;
  UINTN count = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *n = path; !DevicePathIsEnd(n) && NodeIsUsable(n); n = NextNode(n)) ++count;
  return count;
}

EFI_DEVICE_PATH_PROTOCOL *DevicePathAppendFile(const EFI_DEVICE_PATH_PROTOCOL *path, const CHAR16 *widePath) {
  if (!path || !widePath || !widePath[0]) return nullptr;
  const UINTN body = DevicePathBodySize(path);
  const UINTN units = WideStrLength(widePath) + 1;
  const UINTN fileNode = kNodeHeader + 2 * units;
  if (fileNode > 0xFFFF) return nullptr;  // a node length is 16 bits
  auto *result = static_cast<UINT8 *>(PoolAlloc(body + fileNode + kNodeHeader));
  if (!result) return nullptr;
  MemCopy(result, path, body);
  auto *file = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(result + body);
  SetNode(file, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, fileNode);
  MemCopy(result + body + kNodeHeader, widePath, 2 * units);
  SetNode(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(result + body + fileNode), END_DEVICE_PATH_TYPE,
          END_ENTIRE_DEVICE_PATH_SUBTYPE, kNodeHeader);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(result);
}

EFI_DEVICE_PATH_PROTOCOL *GetHandleDevicePath(EFI_HANDLE handle) {
  if (!gBS || !handle) return nullptr;
  VOID *interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &interface))) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(interface);
}
