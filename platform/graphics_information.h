// The vendor graphics-information interface from the standard graphics output: the frame
// buffer of the console-output handle's graphics output, or else of the first other one
// that publishes a frame buffer (firmware may put graphics output on the video device
// only). EFI_NOT_FOUND when no graphics output has a frame buffer.
#pragma once
#include "efi/protocols/graphics_output.h"
#include "efi/protocols/vendor_graphics.h"

struct FrameBufferInfo {
  UINT64 base;
  UINT64 size;
  UINT32 bytesPerRow;
  UINT32 width;
  UINT32 height;
  UINT32 bitsPerPixel;
};

// false for a mode that publishes no frame buffer (blit-only, or a base of 0).
bool FrameBufferFromMode(const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE &mode, FrameBufferInfo &out);

GRAPHICS_INFORMATION_PROTOCOL *PlatformGraphicsInformation();
[[nodiscard]] EFI_STATUS InstallPlatformGraphicsInformation();
