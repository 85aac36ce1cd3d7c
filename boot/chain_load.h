#pragma once
#include "efi/efi.h"

// Loads and starts the EFI image at path (UTF-8) from the first volume that holds it.
[[nodiscard]] EFI_STATUS ChainLoadFromAnyVolume(const CHAR8 *path);
