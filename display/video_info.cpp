/*
 * Finds the linear frame buffer and keeps its geometry in gDisplay, where later queries find it
 * again. QueryVideoInfo tries the console's graphics output protocol first and the vendor protocol
 * second. A zero frameBufferBase means that no buffer is known, so it both starts the search and
 * decides the returned status.
 */
#include "display/display_state.h"
#include "display/graphics.h"
#include "firmware/firmware_refs.h"
#include "firmware/protocol_lookup.h"

namespace {

UINT32 CountBits(UINT32 value) {
  UINT32 count = 0;
  // value & (value - 1) clears the lowest set bit, so 0b1011 takes three passes.
  for (; value; value &= value - 1) ++count;
  return count;
}

// 0 when the screen can only be reached through blits.
UINT32 BitsPerPixel(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &info) {
  switch (info.PixelFormat) {
    case PixelBitMask: {
      const EFI_PIXEL_BITMASK &masks = info.PixelInformation;
      const UINT32 bits = CountBits(masks.RedMask | masks.GreenMask | masks.BlueMask);
      // Rounded up to whole bytes: 5-5-5 masks have 15 bits, and (15 + 7) / 8 * 8 gives 16.
      return (bits + 7) / 8 * 8;
    }
    case PixelBltOnly:
      return 0;
    default:
      return 32;
  }
}

VOID ReadGraphicsOutputMode() {
  EFI_GRAPHICS_OUTPUT_PROTOCOL *graphicsOutput = nullptr;
  if (EFI_ERROR(ProtocolFromHandle(gST->ConsoleOutHandle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &graphicsOutput)) ||
      !graphicsOutput)
    return;
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = graphicsOutput->Mode;
  if (!mode || !mode->Info) return;
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &info = *mode->Info;
  gDisplay.bitsPerPixel = BitsPerPixel(info);
  // The zero base sends QueryVideoInfo on to the vendor protocol.
  if (!gDisplay.bitsPerPixel) {
    gDisplay.frameBufferBase = gDisplay.frameBufferSize = 0;
    gDisplay.width = gDisplay.height = 0;
    return;
  }
  gDisplay.frameBufferBase = mode->FrameBufferBase;
  gDisplay.frameBufferSize = mode->FrameBufferSize;
  gDisplay.width = info.HorizontalResolution;
  gDisplay.height = info.VerticalResolution;
  // A scan line can be longer than the visible width: 1366 pixels stored as 1376 take 5504 bytes
  // at 32 bits.
  gDisplay.bytesPerRow = gDisplay.bitsPerPixel / 8 * info.PixelsPerScanLine;
}

VOID ReadVendorGraphicsInformation() {
  GRAPHICS_INFORMATION_PROTOCOL *information = nullptr;
  if (EFI_ERROR(ProtocolLocate(GRAPHICS_INFORMATION_PROTOCOL_GUID, &information)) || !information) return;
  const EFI_STATUS status =
      information->GetInformation(information, &gDisplay.frameBufferBase, &gDisplay.frameBufferSize,
                                  &gDisplay.bytesPerRow, &gDisplay.width, &gDisplay.height, &gDisplay.bitsPerPixel);
  // The call is handed gDisplay's own fields, so the base is cleared in case it was set before the
  // failure.
  if (EFI_ERROR(status)) gDisplay.frameBufferBase = 0;
}

}  // namespace

EFI_STATUS QueryVideoInfo(BootVideo *videoOut) {
  if (!gDisplay.frameBufferBase) {
    ReadGraphicsOutputMode();
    if (!gDisplay.frameBufferBase) ReadVendorGraphicsInformation();
  }
  if (videoOut) {
    videoOut->baseAddress = static_cast<UINT32>(gDisplay.frameBufferBase);
    videoOut->bytesPerRow = gDisplay.bytesPerRow;
    videoOut->width = gDisplay.width;
    videoOut->height = gDisplay.height;
    videoOut->bitsPerPixel = gDisplay.bitsPerPixel;
  }
  return gDisplay.frameBufferBase ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}
