// The /chosen properties BootArgsCreate adds.
#pragma once
#include "efi/efi.h"
#include "devicetree/chosen_memory_map.h"
#include "devicetree/device_tree.h"

// "boot-uuid" or "root-matching" (with "net-boot" on the root for a network root), unless
// the command line names the root device itself with "rd". Failures to add are ignored.
void PublishRootVolume(DeviceTreeNode *root, DeviceTreeNode *chosen, const EFI_DEVICE_PATH_PROTOCOL *bootDevicePath,
                       EFI_HANDLE bootDeviceHandle, const CHAR8 *commandLine);

// "boot-ramdmg-extents" and "boot-ramdmg-size" when the boot device is a RAM-disk image
// whose extent header checks out. Both point into the image and the device path.
void PublishRamDiskProperties(DeviceTreeNode *chosen, const EFI_DEVICE_PATH_PROTOCOL *bootDevicePath);

constexpr UINTN kRandomSeedSize = 64;
// Bytes from the time-stamp counter, each taken once the power-management timer has moved
// on by an amount the previous readings chose.
void GatherRandomSeed(UINT8 seed[kRandomSeedSize]);
