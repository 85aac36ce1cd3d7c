// The end of a boot that fails after boot services were left: the firmware's boot services
// and the console are gone, and returning from the image would land in code that no longer
// runs, so the machine is reset instead.
#pragma once
#include "efi/efi.h"

// Resets through the runtime ResetSystem (cold), handing it the status and a short text as
// the reset's reason; halts the processor should the firmware come back.
[[noreturn]] void FailAfterBootServices(EFI_STATUS status);
