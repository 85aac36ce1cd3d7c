#pragma once
#include "efi/efi_types.h"

// Returns every module-level state of the loader to its value at image start. The
// firmware starts each image afresh; the simulated firmware calls this instead.
VOID LoaderStateReset();
