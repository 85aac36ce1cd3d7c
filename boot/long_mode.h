#pragma once
#include "efi/efi.h"

// EFI_SUCCESS when the processor can run the 64-bit kernel, else EFI_UNSUPPORTED.
[[nodiscard]] EFI_STATUS CheckLongModeSupport();
