// The boot's options, gathered once from the load options, NVRAM and the configuration
// file: the kernel command line, the boot-file settings and the boot-mode bits they imply.
#pragma once
#include "efi/efi.h"

// Which files the kernel stages load. Every text and device path is pool memory owned
// here; null when absent. The slide offset that belongs with them is GetSlideOffset().
struct BootFileSettings {
  EFI_DEVICE_PATH_PROTOCOL *kernelCacheDevicePath;
  CHAR8 *kernelCachePath;
  bool kernelCacheNamed;  // named explicitly: no freshness check, and its failure is final
  EFI_DEVICE_PATH_PROTOCOL *kernelDevicePath;
  CHAR8 *kernelPath;
  EFI_DEVICE_PATH_PROTOCOL *ramDiskDevicePath;
  CHAR8 *ramDiskPath;
};

// Gathers everything but the hot keys and the first slide. loadOptions is the UTF-8 text
// of the image's load options. *kernelCommandLineOut gets the assembled line (pool memory,
// the caller's), or null when it could not be allocated; lookups then fall back to the
// configuration alone.
[[nodiscard]] EFI_STATUS GatherBootOptions(const CHAR8 *loadOptions, CHAR8 **kernelCommandLineOut,
                                           const EFI_DEVICE_PATH_PROTOCOL *bootDevicePath,
                                           const EFI_DEVICE_PATH_PROTOCOL *bootFilePath);

// The settings for the kernel stages, unchanged after GatherBootOptions.
const EFI_DEVICE_PATH_PROTOCOL *GetKernelCacheDevicePath();
const CHAR8 *GetKernelCachePath();
bool IsKernelCacheNamed();
const EFI_DEVICE_PATH_PROTOCOL *GetKernelDevicePath();
const CHAR8 *GetKernelPath();
const EFI_DEVICE_PATH_PROTOCOL *GetRamDiskDevicePath();
const CHAR8 *GetRamDiskPath();
const BootFileSettings &GetBootFileSettings();

// Frees every text and device path of the settings.
void BootFileSettingsRelease();
