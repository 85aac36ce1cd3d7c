// Variables of the loader's vendor NVRAM namespace, read whole into pool memory.
#pragma once
#include "efi/efi.h"

// The variable's bytes in new pool memory (PoolFree) with one NUL after them when
// addNul, or null when it is missing, empty without addNul, or cannot be read whole.
// sizeOut, when given, gets the size of the data (without the NUL).
VOID *ReadBootVariable(const CHAR16 *name, bool addNul, UINTN *sizeOut);
