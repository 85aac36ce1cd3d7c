// The network-boot animation below the boot logo: a timer event draws the next frame
// every 100 ms until StopBootAnimation (display/pictures.h).
#pragma once
#include "efi/efi.h"

// Decodes the frames (once), draws the first and starts the timer. A running animation
// is left running.
[[nodiscard]] EFI_STATUS StartBootAnimation();
