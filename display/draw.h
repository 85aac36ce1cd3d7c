// The two drawing primitives every picture goes through, clearing the screen, and what every
// picture of a normal boot shares. Pixels are blit pixels (display/pixel.h). Rectangles must
// lie on the screen.
#pragma once
#include "efi/efi.h"

// EFI_UNSUPPORTED without a drawing interface, EFI_INVALID_PARAMETER off the screen.
[[nodiscard]] EFI_STATUS FillRectangle(UINTN x, UINTN y, UINTN width, UINTN height, UINT32 pixel);
// pixels: width x height, rows of exactly width pixels one after another.
[[nodiscard]] EFI_STATUS BlitToScreen(UINTN x, UINTN y, UINTN width, UINTN height, const UINT32 *pixels);
// The whole known screen in the background colour.
[[nodiscard]] EFI_STATUS ClearScreen();
// A known frame buffer and the console in graphics mode.
bool PicturesCanBeDrawn();
// In the middle of the screen; EFI_INVALID_PARAMETER when larger than the screen.
[[nodiscard]] EFI_STATUS DrawCentred(const UINT32 *pixels, UINT32 width, UINT32 height);
