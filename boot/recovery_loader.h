// The recovery loader on the recovery partition: started on request, and when it
// returns, the boot that started it goes on.
#pragma once
#include "efi/efi.h"

// Looks for the recovery loader on the partition after the boot partition (on an
// auxiliary boot partition, on that partition itself, then on the volume whose
// configuration names the same "Root UUID") and starts it.
[[nodiscard]] EFI_STATUS StartRecoveryLoader(const EFI_DEVICE_PATH_PROTOCOL *bootDevicePath,
                                             const EFI_DEVICE_PATH_PROTOCOL *bootFilePath);
// Loads the recovery loader of the first block device whose auxiliary boot folder holds
// a configuration with exactly this "Root UUID"; the image is not started yet.
[[nodiscard]] EFI_STATUS FindRecoveryLoaderByRootUuid(const CHAR8 *rootUuid, EFI_HANDLE *imageOut);
