// The Framework console-control interface over the standard text and graphics output.
// The console starts in text mode; graphics mode exists when the console-output handle
// carries graphics output or UGA draw, and is refused otherwise, so a loader asking for
// graphics on a text-only machine keeps its text console.
#pragma once
#include "efi/protocols/console_control.h"

// The interface itself, for a caller that wraps it (it is the one installed).
EFI_CONSOLE_CONTROL_PROTOCOL *PlatformConsoleControl();
[[nodiscard]] EFI_STATUS InstallPlatformConsoleControl();
