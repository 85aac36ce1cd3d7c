// Device paths: packed nodes ending with an end node. Paths come from NVRAM and disks,
// so every walk treats a node shorter than its header, or one that would run past the
// known size, as the end of the path.
#pragma once
#include "efi/efi.h"

inline UINTN DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return static_cast<UINTN>(node->Length[0]) | (static_cast<UINTN>(node->Length[1]) << 8);
}
inline bool DevicePathIsEnd(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return (node->Type & 0x7F) == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *path);
UINTN DevicePathNodeCount(const EFI_DEVICE_PATH_PROTOCOL *path);
EFI_DEVICE_PATH_PROTOCOL *DevicePathAppendFile(const EFI_DEVICE_PATH_PROTOCOL *path, const CHAR16 *widePath);
EFI_DEVICE_PATH_PROTOCOL *GetHandleDevicePath(EFI_HANDLE handle);
