// The pixels every picture is drawn with: 32-bit blit pixels, bytes blue, green, red and
// a fourth byte that the screen does not read.
#pragma once
#include "efi/efi_types.h"

constexpr UINT32 PixelFromRgb(UINT8 red, UINT8 green, UINT8 blue) {
  return static_cast<UINT32>(blue) | static_cast<UINT32>(green) << 8 | static_cast<UINT32>(red) << 16;
}
constexpr UINT8 PixelBlue(UINT32 pixel) { return static_cast<UINT8>(pixel); }
constexpr UINT8 PixelGreen(UINT32 pixel) { return static_cast<UINT8>(pixel >> 8); }
constexpr UINT8 PixelRed(UINT32 pixel) { return static_cast<UINT8>(pixel >> 16); }
