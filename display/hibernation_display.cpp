/*
 * Shows the screen of a resuming system: the display is brought up if the caller has not done so,
 * then the stored preview is tried, with the logo as the fallback in grey mode. The progress bar
 * comes last because drawing it captures the background under its edge pixels, which must already
 * be the finished picture.
 */
#include "display/hibernation_display.h"

#include "display/display_state.h"
#include "display/graphics.h"
#include "display/graphics_configuration.h"
#include "display/pictures.h"
#include "firmware/guards.h"
#include "firmware/physical.h"

void ShowHibernationDisplay(const void *preview, UINT32 previewSize, UINT32 imageIndex, ProgressBarState *progressState,
                            bool colourMode, bool displayReady, INT32 *restoreStatusOut) {
  // Returning here or on the next line leaves *restoreStatusOut unwritten, so the caller's initial
  // value stands.
  if (!displayReady && (EFI_ERROR(PrepareDisplay(false, true)) || EFI_ERROR(InitializeGraphics()))) return;
  if (EFI_ERROR(QueryVideoInfo(nullptr)) || !gDisplay.frameBufferBase) return;
  if (restoreStatusOut) *restoreStatusOut = gDisplay.graphicsRestoreStatus;

  const bool configurable = gDisplay.graphicsConfiguration != nullptr;
  PoolPtr<UINT16> ramps;
  // A failed allocation is tolerated: DrawPreview skips null ramps, and the colour tables are then
  // applied with no entries, as in grey mode.
  if (configurable) ramps = PoolPtr<UINT16>::Allocate(3 * kColourRampEntries * sizeof(UINT16));
  // A failed restore of the saved graphics configuration leaves the stored picture meaningless.
  if (gDisplay.graphicsRestoreStatus < -1) preview = nullptr;

  bool drawn = false;
  if (preview && FrameBufferDirectlyDrawable()) {
    drawn = !EFI_ERROR(DrawPreview(preview, previewSize, imageIndex, PhysToPtr(gDisplay.frameBufferBase),
                                   gDisplay.frameBufferSize, gDisplay.width, gDisplay.height, gDisplay.bitsPerPixel,
                                   gDisplay.bytesPerRow, colourMode, ramps.Get()));
    if (drawn && configurable) {
      UINT16 *red = ramps.Get();
      if (colourMode && red)
        (void)ApplyColourTables(kColourRampEntries, red, red + kColourRampEntries, red + 2 * kColourRampEntries);
      else
        (void)ApplyColourTables(0, nullptr, nullptr, nullptr);
    }
  }
  // In colour mode a preview that could not be drawn is not replaced by the logo.
  if (!drawn && !colourMode) {
    (void)DrawLogo(true);
    (void)ApplyColourTables(0, nullptr, nullptr, nullptr);
  }
  if (progressState && gDisplay.bitsPerPixel >= 16) DrawProgressBar(progressState);
}
