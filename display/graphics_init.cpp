/*
 * Brings the console into graphics mode and fills gDisplay with what drawing needs. The console
 * mode and the drawing interface come first, and a failure of either ends the call before the
 * graphics boot mode is set. The later steps cannot fail it: the background has a default, and the
 * result of the frame-buffer query is ignored.
 */
#include "state/boot_mode.h"
#include "display/console_mode.h"
#include "display/display_state.h"
#include "display/graphics.h"
#include "display/pixel.h"
#include "firmware/firmware_refs.h"
#include "firmware/protocol_lookup.h"
#include "plist/plist.h"

namespace {

// A light grey; the top byte is outside the colour and ignored like any other.
constexpr INT64 kDefaultBackgroundSetting = 0xFFBFBFBF;

// The configuration writes colours as 0xBBGGRR.
UINT32 BackgroundFromSetting(INT64 setting) {
  // Red is the low byte: 0x0000FF gives red 255, and the default gives 0xBF for all three colours.
  const auto bits = static_cast<UINT64>(setting);
  return PixelFromRgb(static_cast<UINT8>(bits), static_cast<UINT8>(bits >> 8), static_cast<UINT8>(bits >> 16));
}

[[nodiscard]] EFI_STATUS FindDrawingInterface() {
  EFI_HANDLE console = gST->ConsoleOutHandle;
  EFI_GRAPHICS_OUTPUT_PROTOCOL *graphicsOutput = nullptr;
  EFI_STATUS status = ProtocolFromHandle(console, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &graphicsOutput);
  // Cleared on failure, because Blit prefers graphics output whenever this pointer is set and
  // would not get to UGA.
  gDisplay.graphicsOutput = EFI_ERROR(status) ? nullptr : graphicsOutput;
  if (!EFI_ERROR(status)) return EFI_SUCCESS;
  EFI_UGA_DRAW_PROTOCOL *ugaDraw = nullptr;
  status = ProtocolFromHandle(console, EFI_UGA_DRAW_PROTOCOL_GUID, &ugaDraw);
  gDisplay.ugaDraw = EFI_ERROR(status) ? nullptr : ugaDraw;
  return status;
}

}  // namespace

EFI_STATUS InitializeGraphics() {
  EFI_STATUS status = SetConsoleMode(false, false);
  if (EFI_ERROR(status)) return status;
  status = FindDrawingInterface();
  if (EFI_ERROR(status)) return status;
  BootModeUpdate(BOOT_MODE_GRAPHICS, 0);

  INT64 setting = kDefaultBackgroundSetting;
  INT64 configured = 0;
  if (!EFI_ERROR(PlistGetInteger("Background Color", &configured))) setting = configured;
  // Replaces any colour ConsoleInitialize stored, even when the configuration has no setting of
  // its own.
  gDisplay.backgroundColour = BackgroundFromSetting(setting);

  (void)QueryVideoInfo(nullptr);  // the screen size it records stays 0 when no mode answers
  return EFI_SUCCESS;
}
