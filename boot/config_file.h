// The boot configuration file "com.dadoz.Boot.plist": where it is looked for and how it
// becomes the configuration dictionary.
#pragma once
#include "efi/efi.h"

// The named configuration's path is built in a buffer of this size.
constexpr UINTN kConfigPathBufferSize = 1024;

// Reads path (beside bootFilePath on a load-file boot) into ConfigDictionary and gives
// its "Kernel Flags" (owned by the dictionary; null when it has none).
[[nodiscard]] EFI_STATUS ReadConfigFile(const EFI_DEVICE_PATH_PROTOCOL *bootFilePath, const CHAR8 *path,
                                        const CHAR8 **kernelFlagsOut);
// The path of the configuration the load options name with "config" (default
// "com.dadoz.Boot"). False when it would not fit the buffer: it is refused, never cut.
bool BuildNamedConfigPath(const CHAR8 *loadOptions, CHAR8 *buffer, UINTN bufferSize);
// The file beside the loader, else the named one; the configuration's "Kernel Flags",
// or null when neither could be read or has none.
const CHAR8 *LoadBootConfiguration(const CHAR8 *loadOptions, const EFI_DEVICE_PATH_PROTOCOL *bootFilePath);
