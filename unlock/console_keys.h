// Keys from the firmware's console input, for the login dialogue.
#pragma once
#include "efi/efi.h"

// Whether the firmware gave the loader a console input to wait on.
bool ConsoleHasInput();
// Waits for the console's key event, then reads the key; the read's status.
[[nodiscard]] EFI_STATUS WaitForKeyStroke(EFI_INPUT_KEY *key);
