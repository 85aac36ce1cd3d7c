// The steps of GatherBootOptions, shared by its source files.
#pragma once
#include "boot/boot_options.h"

// Where the kernel options start in the load options: past the image's own name, when
// they begin with one.
const CHAR8 *SkipImageName(const CHAR8 *loadOptions);

// "recovery-boot-mode" asks for a recovery boot; not read on a resume or a network boot.
void CheckRecoveryBootMode();
// The boot-file device paths from NVRAM, taken only when their network kind is the
// boot's. Returns true when one of them was taken.
bool ReadBootFileVariables(BootFileSettings &settings);
// The kernel cache a network boot uses when NVRAM names none.
void ApplyNetworkDefaults(BootFileSettings &settings, const EFI_DEVICE_PATH_PROTOCOL *bootFilePath, bool variableTaken);

// "Kernel", "Kernel Cache" and "RAM Disk" from the command line or the configuration.
void ApplyPathOptions(BootFileSettings &settings, const CHAR8 *commandLine,
                      const EFI_DEVICE_PATH_PROTOCOL *bootFilePath);
// The boot-mode flags the command line names.
void ApplyCommandLineFlags(const CHAR8 *commandLine);
// A safe boot is never slid; "slide" picks the value or turns the slide off.
void ApplySlideOption(const CHAR8 *commandLine);
