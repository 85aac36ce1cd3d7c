// The two drawing primitives every picture goes through, and clearing the screen. Pixels
// are blit pixels (display/pixel.h). Rectangles must lie on the screen.
#pragma once
#include "efi/efi.h"

// EFI_UNSUPPORTED without a drawing interface, EFI_INVALID_PARAMETER off the screen.
[[nodiscard]] EFI_STATUS FillRectangle(UINTN x, UINTN y, UINTN width, UINTN height, UINT32 pixel);
// pixels: width x height, rows of exactly width pixels one after another.
[[nodiscard]] EFI_STATUS BlitToScreen(UINTN x, UINTN y, UINTN width, UINTN height, const UINT32 *pixels);
// The whole known screen in the background colour.
[[nodiscard]] EFI_STATUS ClearScreen();
