// What every picture of a normal boot shares when it is drawn.
#pragma once
#include "efi/efi.h"

// A known frame buffer and the console in graphics mode.
bool PicturesCanBeDrawn();
// In the middle of the screen; EFI_INVALID_PARAMETER when larger than the screen.
[[nodiscard]] EFI_STATUS DrawCentred(const UINT32 *pixels, UINT32 width, UINT32 height);
