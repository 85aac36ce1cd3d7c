// The boot's options, gathered once from the load options, NVRAM and the configuration
// file: the kernel command line, the boot-file settings and the boot-mode bits they imply.
#pragma once
#include "efi/efi.h"
#include "state/boot_file_settings.h"

// Gathers everything but the hot keys and the first slide. loadOptions is the UTF-8 text
// of the image's load options. *kernelCommandLineOut gets the assembled line (pool memory,
// the caller's), or null when it could not be allocated; lookups then fall back to the
// configuration alone.
[[nodiscard]] EFI_STATUS GatherBootOptions(const CHAR8 *loadOptions, CHAR8 **kernelCommandLineOut,
                                           const EFI_DEVICE_PATH_PROTOCOL *bootDevicePath,
                                           const EFI_DEVICE_PATH_PROTOCOL *bootFilePath);

// "boot-windbg-args" from NVRAM as NUL-terminated 8-bit text in pool memory, or null
// when the variable is missing or unreadable (which is no failure).
CHAR8 *ReadDebuggerArguments();
