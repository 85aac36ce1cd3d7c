// The boot-file settings: GatherBootOptions (boot/) fills them once; the kernel stages and
// the hand-off read them.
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
// Forgets the settings without freeing (the simulated firmware's memory goes with it).
void BootOptionsReset();

// For GatherBootOptions alone: the record it fills, and the slot replacements that free
// the old pool text or device path.
BootFileSettings &BootFileSettingsForGathering();
void ReplaceSettingText(CHAR8 *&slot, CHAR8 *text);
void ReplaceSettingPath(EFI_DEVICE_PATH_PROTOCOL *&slot, EFI_DEVICE_PATH_PROTOCOL *path);
