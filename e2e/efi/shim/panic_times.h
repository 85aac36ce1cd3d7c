// The loader's panic log as a machine that panicked a few times would have left it:
//   paniclog AGE1 ... AGE5   "DEVU,PanicInfoLog" with five report times, each AGE seconds
//                            before the firmware's clock now (the last one the newest)
// Its times come from the firmware's own clock, so the loader measures them against the
// same clock it reads.
#pragma once
#include "efi/efi.h"

// arguments: the line after "paniclog". Reports what it wrote, or why it could not.
EFI_STATUS SetPanicLogVariable(CHAR8 *arguments);
