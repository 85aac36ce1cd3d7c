#pragma once
#include "efi/efi.h"

// EFI_SUCCESS when the processor can run the 64-bit kernel, else EFI_UNSUPPORTED.
EFI_STATUS CheckLongModeSupport();
