// The panic report the kernel leaves in NVRAM: the notice after a panic restart, and the
// shutdown when panics come round too often for the system to be usable.
#pragma once
#include "efi/efi.h"

// Runs once before the boot display is set up. True when the notice was shown: keys held
// during it may change the boot mode, so the caller reads them again. Shuts the machine
// down on a panic loop.
bool CheckPanicLog();

// Counts the report of chunks 0 to lastChunk, totalSize bytes together, in the panic log.
// 1 when it is the report counted last time, else 0. Shuts the machine down on a loop.
UINT8 CheckPanicLoop(UINT32 lastChunk, UINTN totalSize);

// Waits up to ten seconds for a key or a pointer click, whichever comes first, without
// taking the key. Then clears the screen and lets a second pass.
void WaitForPanicAcknowledgement();
