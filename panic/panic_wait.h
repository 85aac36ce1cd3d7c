#pragma once
#include "efi/efi.h"

// Waits up to ten seconds for a key or a pointer click, whichever comes first, without
// taking the key. Then clears the screen and lets a second pass.
void WaitForPanicAcknowledgement();
