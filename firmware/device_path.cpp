/*
 * Measures, searches, checks and builds UEFI device paths, which are runs of variable-length nodes
 * closed by an end node. The builders take body sizes, which leave out the end node, copy the
 * bodies into one new pool block and write a fresh end node. Those blocks belong to the caller,
 * and the sources stay unchanged. Only DevicePathIsValid knows a buffer size; the other walks run
 * until a stopping node, so bytes of unknown origin must pass it first.
 */
#include "firmware/device_path.h"

#include "firmware/firmware_refs.h"
#include "firmware/memory.h"
#include "firmware/protocol_lookup.h"
#include "firmware/text.h"

namespace {

constexpr UINTN kNodeHeader = sizeof(EFI_DEVICE_PATH_PROTOCOL);

EFI_DEVICE_PATH_PROTOCOL *AsPath(UINT8 *bytes) { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes); }

}  // namespace

bool DevicePathIsValid(const EFI_DEVICE_PATH_PROTOCOL *path, UINTN bufferSize) {
  if (!path) return false;
  const auto *bytes = reinterpret_cast<const UINT8 *>(path);
  UINTN offset = 0;
  for (;;) {
    // offset never exceeds bufferSize, so the subtraction cannot wrap. With 10 bytes and a first
    // node of 8, only 2 remain, too few for a 4-byte header, and the path is refused.
    if (bufferSize - offset < kNodeHeader) return false;
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes + offset);
    if (DevicePathStopsAt(node)) return true;
    const UINTN length = DevicePathNodeLength(node);
    if (length > bufferSize - offset) return false;
    offset += length;
  }
}

UINTN DevicePathBodySize(const EFI_DEVICE_PATH_PROTOCOL *path) {
  if (!path) return 0;
  UINTN size = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *n = path; !DevicePathStopsAt(n); n = DevicePathNextNode(n))
    size += DevicePathNodeLength(n);
  return size;
}

// Null gives 0, but a path that is just an end node gives 4.
UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *path) { return path ? DevicePathBodySize(path) + kNodeHeader : 0; }

UINTN DevicePathNodeCount(const EFI_DEVICE_PATH_PROTOCOL *path) {
  if (!path) return 0;
  UINTN count = 0;
  for (const EFI_DEVICE_PATH_PROTOCOL *n = path; !DevicePathStopsAt(n); n = DevicePathNextNode(n)) ++count;
  return count;
}

const EFI_DEVICE_PATH_PROTOCOL *DevicePathFindNode(const EFI_DEVICE_PATH_PROTOCOL *path, UINT8 type, UINT8 subType) {
  if (!path) return nullptr;
  // The top bit of the node's type is ignored, so 0x84 matches a type of 4; the type passed in
  // must itself have that bit clear.
  for (const EFI_DEVICE_PATH_PROTOCOL *n = path; !DevicePathStopsAt(n); n = DevicePathNextNode(n))
    if ((n->Type & 0x7F) == type && n->SubType == subType) return n;
  return nullptr;
}

// The copies end in a proper end node even when the source walk stopped at a short node.
EFI_DEVICE_PATH_PROTOCOL *DevicePathDuplicate(const EFI_DEVICE_PATH_PROTOCOL *path) {
  return path ? DevicePathAppend(path, nullptr) : nullptr;
}

EFI_DEVICE_PATH_PROTOCOL *DevicePathAppend(const EFI_DEVICE_PATH_PROTOCOL *first,
                                           const EFI_DEVICE_PATH_PROTOCOL *second) {
  if (!first && !second) return nullptr;
  // A null path counts as an empty body, so either side may be missing. Bodies of 12 and 20 bytes
  // need 12 + 20 + 4 = 36, with the end node at offset 32.
  const UINTN firstBody = DevicePathBodySize(first);
  const UINTN secondBody = DevicePathBodySize(second);
  auto *result = static_cast<UINT8 *>(PoolAlloc(firstBody + secondBody + kNodeHeader));
  if (!result) return nullptr;
  if (firstBody) MemCopy(result, first, firstBody);
  if (secondBody) MemCopy(result + firstBody, second, secondBody);
  DevicePathSetEnd(AsPath(result + firstBody + secondBody));
  return AsPath(result);
}

EFI_DEVICE_PATH_PROTOCOL *DevicePathAppendFile(const EFI_DEVICE_PATH_PROTOCOL *path, const CHAR16 *widePath) {
  if (!path || !widePath || !widePath[0]) return nullptr;
  const UINTN body = DevicePathBodySize(path);
  // The terminator is stored in the node too: a two-character name takes 3 units, making a node of
  // 4 + 6 = 10 bytes.
  const UINTN units = WideStrLength(widePath) + 1;
  const UINTN fileNode = kNodeHeader + 2 * units;
  if (fileNode > 0xFFFF) return nullptr;  // a node length is 16 bits
  auto *result = static_cast<UINT8 *>(PoolAlloc(body + fileNode + kNodeHeader));
  if (!result) return nullptr;
  MemCopy(result, path, body);
  DevicePathSetNode(AsPath(result + body), MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, fileNode);
  MemCopy(result + body + kNodeHeader, widePath, 2 * units);
  DevicePathSetEnd(AsPath(result + body + fileNode));
  return AsPath(result);
}

// A MAC address node anywhere in the path decides it; a null path gives false.
bool DevicePathIsNetwork(const EFI_DEVICE_PATH_PROTOCOL *path) {
  return DevicePathFindNode(path, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP) != nullptr;
}

// Returns null for a missing handle or a failed lookup, and also while gBS is unset. Nothing is
// allocated here, so unlike the builders' results the path is not the caller's to free.
EFI_DEVICE_PATH_PROTOCOL *GetHandleDevicePath(EFI_HANDLE handle) {
  if (!gBS || !handle) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
  if (EFI_ERROR(ProtocolFromHandle(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, &path))) return nullptr;
  return path;
}
