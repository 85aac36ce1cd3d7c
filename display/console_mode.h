// The firmware console's mode: text screen or graphics.
#pragma once
#include "efi/efi.h"

// Finds the console-control interface and the current mode, and reads the platform's
// background colour and scale. Without console control the boot cannot go on.
[[nodiscard]] EFI_STATUS ConsoleInitialize();
// Asks the firmware only when the mode changes, or always with force.
[[nodiscard]] EFI_STATUS SetConsoleMode(bool textMode, bool force);
