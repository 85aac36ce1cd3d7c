#include "display/draw.h"

#include "display/display_state.h"

namespace {

// Blit operations share their numbers between graphics output and UGA.
constexpr UINT32 kVideoFill = EfiBltVideoFill;
constexpr UINT32 kBufferToVideo = EfiBltBufferToVideo;
static_assert(kVideoFill == EfiUgaVideoFill && kBufferToVideo == EfiUgaBltBufferToVideo);

// The screen as the drawing interface itself sees it, which also covers modes whose
// frame buffer the loader cannot use.
[[nodiscard]] EFI_STATUS ScreenSize(UINTN *width, UINTN *height) {
  if (const EFI_GRAPHICS_OUTPUT_PROTOCOL *output = gDisplay.graphicsOutput) {
    if (!output->Mode || !output->Mode->Info) return EFI_DEVICE_ERROR;
    *width = output->Mode->Info->HorizontalResolution;
    *height = output->Mode->Info->VerticalResolution;
    return EFI_SUCCESS;
  }
  EFI_UGA_DRAW_PROTOCOL *uga = gDisplay.ugaDraw;
  UINT32 horizontal = 0, vertical = 0, depth = 0, refresh = 0;
  const EFI_STATUS status = uga->GetMode(uga, &horizontal, &vertical, &depth, &refresh);
  if (EFI_ERROR(status)) return status;
  *width = horizontal;
  *height = vertical;
  return EFI_SUCCESS;
}

bool OnScreen(UINTN x, UINTN y, UINTN width, UINTN height, UINTN screenWidth, UINTN screenHeight) {
  return x <= screenWidth && width <= screenWidth - x && y <= screenHeight && height <= screenHeight - y;
}

[[nodiscard]] EFI_STATUS Blit(UINT32 *pixels, UINT32 operation, UINTN x, UINTN y, UINTN width, UINTN height) {
  if (!gDisplay.graphicsOutput && !gDisplay.ugaDraw) return EFI_UNSUPPORTED;
  UINTN screenWidth = 0, screenHeight = 0;
  const EFI_STATUS status = ScreenSize(&screenWidth, &screenHeight);
  if (EFI_ERROR(status)) return status;
  // Firmware does not always check; a rectangle off the screen would be drawn outside it.
  if (!OnScreen(x, y, width, height, screenWidth, screenHeight)) return EFI_INVALID_PARAMETER;
  if (EFI_GRAPHICS_OUTPUT_PROTOCOL *output = gDisplay.graphicsOutput)
    return output->Blt(output, reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL *>(pixels),
                       static_cast<EFI_GRAPHICS_OUTPUT_BLT_OPERATION>(operation), 0, 0, x, y, width, height, 0);
  EFI_UGA_DRAW_PROTOCOL *uga = gDisplay.ugaDraw;
  return uga->Blt(uga, reinterpret_cast<EFI_UGA_PIXEL *>(pixels), static_cast<EFI_UGA_BLT_OPERATION>(operation), 0, 0,
                  x, y, width, height, 0);
}

}  // namespace

EFI_STATUS FillRectangle(UINTN x, UINTN y, UINTN width, UINTN height, UINT32 pixel) {
  UINT32 source = pixel;
  return Blit(&source, kVideoFill, x, y, width, height);
}

EFI_STATUS BlitToScreen(UINTN x, UINTN y, UINTN width, UINTN height, const UINT32 *pixels) {
  if (!pixels) return EFI_INVALID_PARAMETER;
  // A buffer-to-video blit only reads the buffer.
  return Blit(const_cast<UINT32 *>(pixels), kBufferToVideo, x, y, width, height);
}

EFI_STATUS ClearScreen() { return FillRectangle(0, 0, gDisplay.width, gDisplay.height, gDisplay.backgroundColour); }

bool PicturesCanBeDrawn() { return gDisplay.frameBufferBase && gDisplay.consoleMode == kConsoleModeGraphics; }

EFI_STATUS DrawCentred(const UINT32 *pixels, UINT32 width, UINT32 height) {
  // An oversized picture wraps to a position off the screen, which the blit refuses.
  return BlitToScreen((gDisplay.width - width) / 2, (gDisplay.height - height) / 2, width, height, pixels);
}
