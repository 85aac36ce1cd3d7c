// The vendor interfaces the loader asks for, installed from what standard UEFI offers.
// An interface the firmware already has is left as the firmware's own.
#pragma once
#include "efi/efi.h"

// Installs interface on a handle of its own, as a platform driver does; EFI_ALREADY_STARTED
// (and nothing installed) when the firmware already offers guid.
[[nodiscard]] EFI_STATUS PlatformInstallInterface(const EFI_GUID &guid, void *interface);

// Console control, key state and graphics information. The first failure is returned;
// an interface the firmware has already counts as done.
[[nodiscard]] EFI_STATUS PlatformInstallInterfaces();
