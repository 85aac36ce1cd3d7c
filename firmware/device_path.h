// Device paths: packed nodes ending with an end node. Paths come from NVRAM and disks,
// so every walk treats a node shorter than its header as the end of the path. A path of
// unknown origin whose buffer size is known (an NVRAM variable, a file) is checked with
// DevicePathIsValid first; after that every helper below stays inside that buffer.
#pragma once
#include "efi/efi.h"

inline UINTN DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return static_cast<UINTN>(node->Length[0]) | (static_cast<UINTN>(node->Length[1]) << 8);
}
inline bool DevicePathIsEnd(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return (node->Type & 0x7F) == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}
// A node length below the header cannot advance a walk: such a node ends the path.
inline bool DevicePathNodeIsUsable(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return DevicePathNodeLength(node) >= sizeof(EFI_DEVICE_PATH_PROTOCOL);
}
// True for the node that ends a walk: the end node or an unusable one.
inline bool DevicePathStopsAt(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return DevicePathIsEnd(node) || !DevicePathNodeIsUsable(node);
}
inline const EFI_DEVICE_PATH_PROTOCOL *DevicePathNextNode(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(node) +
                                                            DevicePathNodeLength(node));
}
inline void DevicePathSetNode(EFI_DEVICE_PATH_PROTOCOL *node, UINT8 type, UINT8 subType, UINTN length) {
  node->Type = type;
  node->SubType = subType;
  node->Length[0] = static_cast<UINT8>(length & 0xFF);
  node->Length[1] = static_cast<UINT8>(length >> 8);
}
inline void DevicePathSetEnd(EFI_DEVICE_PATH_PROTOCOL *node) {
  DevicePathSetNode(node, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, sizeof(EFI_DEVICE_PATH_PROTOCOL));
}

// True when a walk of path stops (at an end node or a node shorter than its header)
// without reading past bufferSize bytes.
bool DevicePathIsValid(const EFI_DEVICE_PATH_PROTOCOL *path, UINTN bufferSize);

// Bytes of the nodes before the one that ends the walk.
UINTN DevicePathBodySize(const EFI_DEVICE_PATH_PROTOCOL *path);
// Bytes up to and including the end node; 0 for null.
UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *path);
// Nodes before the end node; 0 for null.
UINTN DevicePathNodeCount(const EFI_DEVICE_PATH_PROTOCOL *path);
// First node whose (type AND 0x7F) and subtype match, or null.
const EFI_DEVICE_PATH_PROTOCOL *DevicePathFindNode(const EFI_DEVICE_PATH_PROTOCOL *path, UINT8 type, UINT8 subType);

// The operations below return new pool memory (PoolFree), or null on failure.
EFI_DEVICE_PATH_PROTOCOL *DevicePathDuplicate(const EFI_DEVICE_PATH_PROTOCOL *path);
// first without its end node, then second; a copy of the other when one is null.
EFI_DEVICE_PATH_PROTOCOL *DevicePathAppend(const EFI_DEVICE_PATH_PROTOCOL *first,
                                           const EFI_DEVICE_PATH_PROTOCOL *second);
// path with one file-path node holding widePath; null when widePath is null or empty.
EFI_DEVICE_PATH_PROTOCOL *DevicePathAppendFile(const EFI_DEVICE_PATH_PROTOCOL *path, const CHAR16 *widePath);
// The path of a file named name (UTF-8) beside the last file-path node of path: with
// keepFolder the name replaces the text after its last separator, else it is appended to
// the whole text. Nodes after that file node are dropped. Null when there is no file node.
EFI_DEVICE_PATH_PROTOCOL *MakeSiblingFilePath(const EFI_DEVICE_PATH_PROTOCOL *path, const CHAR8 *name, bool keepFolder);
// UTF-8 text of the first run of file-path nodes, "/" turned into "\": the whole text, or
// only what follows its last separator. Null when there is no file-path node.
CHAR8 *DevicePathToFileText(const EFI_DEVICE_PATH_PROTOCOL *path, bool wholePath);

// True when the path has a messaging MAC-address node.
bool DevicePathIsNetwork(const EFI_DEVICE_PATH_PROTOCOL *path);
// The handle's device-path protocol interface (not a copy), or null.
EFI_DEVICE_PATH_PROTOCOL *GetHandleDevicePath(EFI_HANDLE handle);
// Partition number of the first GPT hard-drive node; -1 when there is none.
INT32 GetGptPartitionNumber(const EFI_DEVICE_PATH_PROTOCOL *path);
// The block-I/O handle of partition partitionNumber on the disk of the partition path
// names: same nodes in front of the hard-drive node, any hard-drive node. Null if none.
EFI_HANDLE FindPartitionHandle(const EFI_DEVICE_PATH_PROTOCOL *path, INT32 partitionNumber);
