/*
 * Decodes the built-in panic picture for the screen's density and blits it centred, reporting
 * success without drawing when there is no graphics screen.
 */
#include "display/builtin_pictures.h"
#include "display/display_state.h"
#include "display/draw.h"
#include "display/pictures.h"
#include "firmware/guards.h"

EFI_STATUS DrawPanicPicture() {
  if (!PicturesCanBeDrawn()) return EFI_SUCCESS;
  const BuiltInPicture &picture = BuiltInPanicPicture(gDisplay.highDensity);
  UINT32 *decoded = nullptr;
  const EFI_STATUS status = DecodeBuiltInPicture(picture, &decoded);
  if (EFI_ERROR(status)) return status;
  // Frees the decoded pixels whether or not the blit succeeds.
  PoolPtr<UINT32> pixels(decoded);
  return DrawCentred(pixels.Get(), picture.width, picture.height);
}
