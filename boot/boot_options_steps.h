// The steps of GatherBootOptions, shared by its source files.
#pragma once
#include "boot/boot_options.h"

// Where the kernel options start in the load options: past the image's own name, when
// they begin with one.
const CHAR8 *SkipImageName(const CHAR8 *loadOptions);

// "recovery-boot-mode" asks for a recovery boot; not read on a resume or a network boot.
VOID CheckRecoveryBootMode();
// The boot-file device paths from NVRAM, taken only when their network kind is the
// boot's. Returns true when one of them was taken.
bool ReadBootFileVariables(BootFileSettings &settings);
// The kernel cache a network boot uses when NVRAM names none.
VOID ApplyNetworkDefaults(BootFileSettings &settings, const EFI_DEVICE_PATH_PROTOCOL *bootFilePath,
                          bool variableTaken);

// "Kernel", "Kernel Cache" and "RAM Disk" from the command line or the configuration.
VOID ApplyPathOptions(BootFileSettings &settings, const CHAR8 *commandLine,
                      const EFI_DEVICE_PATH_PROTOCOL *bootFilePath);
// The boot-mode flags the command line names.
VOID ApplyCommandLineFlags(const CHAR8 *commandLine);
// A safe boot is never slid; "slide" picks the value or turns the slide off.
VOID ApplySlideOption(const CHAR8 *commandLine);
