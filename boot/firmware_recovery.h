#pragma once
#include "efi/efi.h"

// Starts the firmware's own recovery image when recovery was asked for; reports nothing
// (always 0): a failure shows only as BOOT_MODE_RECOVERY_REQUESTED cleared.
[[nodiscard]] EFI_STATUS StartFirmwareRecovery();
// True when the firmware's boot picker chose this entry (volatile picker variables).
bool CheckPickerEntry();
