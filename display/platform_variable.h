// The display settings the platform keeps in its NVRAM namespace.
#pragma once
#include "efi/efi_types.h"

// True when the variable exists and is exactly size bytes long; value is untouched otherwise.
bool ReadPlatformVariable(const CHAR16 *name, VOID *value, UINTN size);
