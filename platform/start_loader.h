// Finds the loader and starts it as the firmware would have: from this image's own volume
// when it is there, else from the first other volume that holds it (a system partition
// with this image beside a system volume with the loader).
#pragma once
#include "efi/efi.h"

// Where the disk maker puts the loader, and where the firmware looks for it on its own.
inline constexpr CHAR16 kPlatformLoaderPath[] = u"\\System\\Library\\CoreServices\\dida.zur";

// ownVolume when it holds path, else the first other file-system volume that does; null
// when none does.
EFI_HANDLE PlatformFindLoaderVolume(EFI_HANDLE ownVolume, const CHAR16 *path);
// The loader's own status when it ran and returned, or the firmware's when it could not be
// loaded (said on the console) or started.
[[nodiscard]] EFI_STATUS PlatformStartLoader(EFI_HANDLE volume, const CHAR16 *path);
