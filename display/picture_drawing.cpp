#include "display/picture_drawing.h"

#include "display/display_state.h"
#include "display/draw.h"

bool PicturesCanBeDrawn() { return gDisplay.frameBufferBase && gDisplay.consoleMode == kConsoleModeGraphics; }

EFI_STATUS DrawCentred(const UINT32 *pixels, UINT32 width, UINT32 height) {
  // An oversized picture wraps to a position off the screen, which the blit refuses.
  return BlitToScreen((gDisplay.width - width) / 2, (gDisplay.height - height) / 2, width, height, pixels);
}
