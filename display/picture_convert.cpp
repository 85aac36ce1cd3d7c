// Turning colour indices into pixels, and scaling decoded pictures.
#include "display/display_state.h"
#include "display/pictures.h"
#include "display/pixel.h"
#include "firmware/memory.h"

namespace {

// Pixel buffers must be addressable by the 32-bit loader.
UINT32 *AllocatePixels(UINT64 count) {
  // The limit keeps the byte count from wrapping when it is narrowed to UINTN. A count of 0 also
  // gives null, so IndexedToPixels reports an empty picture as EFI_OUT_OF_RESOURCES.
  if (!count || count > static_cast<UINTN>(-1) / sizeof(UINT32)) return nullptr;
  return static_cast<UINT32 *>(PoolAlloc(static_cast<UINTN>(count * sizeof(UINT32))));
}

}  // namespace

EFI_STATUS IndexedToPixels(UINT32 **pixelsOut, const UINT8 *indices, UINT32 width, UINT32 height, UINT32 frames,
                           const UINT8 *colourTable) {
  *pixelsOut = nullptr;
  const UINT64 count = static_cast<UINT64>(width) * height * frames;
  UINT32 *pixels = AllocatePixels(count);
  if (!pixels) return EFI_OUT_OF_RESOURCES;
  for (UINT64 k = 0; k < count; ++k) {
    // Index 5 reads bytes 15 to 17; the largest index, 255, ends at byte 767, the table's last.
    const UINT8 *entry = colourTable + 3 * indices[k];
    pixels[k] = PixelFromRgb(entry[0], entry[1], entry[2]);
  }
  *pixelsOut = pixels;
  return EFI_SUCCESS;
}

EFI_STATUS ScaleImage(const UINT32 *pixels, UINT32 width, UINT32 height, UINT32 **pixelsOut, UINT32 *widthOut,
                      UINT32 *heightOut, UINT32 scale) {
  *pixelsOut = nullptr;
  *widthOut = *heightOut = 0;
  // Multiplying in 64 bits before dividing keeps the precision, and the result rounds down: at
  // scale 125, 1000 pixels become 125, while 7 become 0 and are refused below.
  const UINT64 newWidth = static_cast<UINT64>(width) * scale / 1000;
  const UINT64 newHeight = static_cast<UINT64>(height) * scale / 1000;
  if (!newWidth || !newHeight || newWidth > gDisplay.width || newHeight > gDisplay.height) return EFI_INVALID_PARAMETER;
  UINT32 *scaled = AllocatePixels(newWidth * newHeight);
  if (!scaled) return EFI_OUT_OF_RESOURCES;
  for (UINT64 i = 0; i < newHeight; ++i) {
    // Each target row takes the source row at the same proportion, rounded down: 8 rows scaled to
    // 3 use rows 0, 2 and 5. As i stays below newHeight, row stays below height; columns work the
    // same way.
    const UINT64 row = height * i / newHeight;
    for (UINT64 j = 0; j < newWidth; ++j) scaled[i * newWidth + j] = pixels[row * width + width * j / newWidth];
  }
  *pixelsOut = scaled;
  *widthOut = static_cast<UINT32>(newWidth);
  *heightOut = static_cast<UINT32>(newHeight);
  return EFI_SUCCESS;
}
