// What the loader knows about the screen, one record for the whole boot.
#pragma once
#include "efi/protocols/console_control.h"
#include "efi/protocols/graphics_output.h"
#include "efi/protocols/uga_draw.h"
#include "efi/protocols/vendor_graphics.h"

constexpr UINT32 kConsoleModeText = EfiConsoleControlScreenText;
constexpr UINT32 kConsoleModeGraphics = EfiConsoleControlScreenGraphics;

struct DisplayState {
  EFI_CONSOLE_CONTROL_PROTOCOL *consoleControl = nullptr;
  // Graphics until the firmware has been asked: a text request then reaches the firmware.
  UINT32 consoleMode = kConsoleModeGraphics;
  UINT32 backgroundColour = 0;  // a blit pixel (display/pixel.h)
  bool highDensity = false;     // the screen is scaled by two
  EFI_GRAPHICS_OUTPUT_PROTOCOL *graphicsOutput = nullptr;
  EFI_UGA_DRAW_PROTOCOL *ugaDraw = nullptr;  // only when there is no graphics output
  UINT64 frameBufferBase = 0;                // 0 while unknown or unusable
  UINT64 frameBufferSize = 0;
  UINT32 bytesPerRow = 0;
  UINT32 width = 0;
  UINT32 height = 0;
  UINT32 bitsPerPixel = 0;  // 0 when the frame buffer is unusable
  INT32 graphicsRestoreStatus = -1;
  // Looked up once, by the first PrepareDisplay.
  GRAPHICS_CONFIGURATION_PROTOCOL *graphicsConfiguration = nullptr;
  bool graphicsConfigurationSought = false;
};

extern DisplayState gDisplay;

// The loader writes the frame buffer itself (preview, progress bar) through 32-bit
// pointers, which reach only the first 4 GiB; a frame buffer that is not wholly below
// that is left to the firmware's blits and handed to the kernel as it is.
bool FrameBufferDirectlyDrawable();
