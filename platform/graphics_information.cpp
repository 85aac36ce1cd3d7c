/*
 * Describes the frame buffer by looking it up again on each call, so a mode change between two
 * calls shows in the second answer. GetInformation asks FindFrameBuffer, which tries handles
 * through FrameBufferOfHandle, and FrameBufferFromMode turns a handle's current mode into
 * addresses and sizes. The caller's variables are written only once a buffer is found.
 */
#include "platform/graphics_information.h"

#include "firmware/firmware_refs.h"
#include "platform/install.h"

namespace {

UINT32 CountBits(UINT32 value) {
  UINT32 count = 0;
  // Each step clears the lowest set bit, so 0b1010 becomes 0b1000 and then 0, for a count of 2.
  for (; value; value &= value - 1) ++count;
  return count;
}

bool FrameBufferOfHandle(EFI_HANDLE handle, FrameBufferInfo &out) {
  void *interface = nullptr;
  if (!handle || EFI_ERROR(gBS->HandleProtocol(handle, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &interface)) || !interface)
    return false;
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(interface)->Mode;
  return mode && FrameBufferFromMode(*mode, out);
}

bool FindFrameBuffer(FrameBufferInfo &out) {
  if (FrameBufferOfHandle(gST->ConsoleOutHandle, out)) return true;
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &count, &handles)))
    return false;
  bool found = false;
  for (UINTN i = 0; i < count && !found; ++i) found = FrameBufferOfHandle(handles[i], out);
  // The handle list is the caller's to free, whether or not a handle matched.
  gBS->FreePool(handles);
  return found;
}

EFI_STATUS EFIAPI GetInformation(GRAPHICS_INFORMATION_PROTOCOL *, UINT64 *frameBufferBase, UINT64 *frameBufferSize,
                                 UINT32 *bytesPerRow, UINT32 *width, UINT32 *height, UINT32 *bitsPerPixel) {
  if (!frameBufferBase || !frameBufferSize || !bytesPerRow || !width || !height || !bitsPerPixel)
    return EFI_INVALID_PARAMETER;
  FrameBufferInfo info = {};
  if (!FindFrameBuffer(info)) return EFI_NOT_FOUND;
  *frameBufferBase = info.base;
  *frameBufferSize = info.size;
  *bytesPerRow = info.bytesPerRow;
  *width = info.width;
  *height = info.height;
  *bitsPerPixel = info.bitsPerPixel;
  return EFI_SUCCESS;
}

constinit GRAPHICS_INFORMATION_PROTOCOL gGraphicsInformation = {GetInformation};

}  // namespace

bool FrameBufferFromMode(const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE &mode, FrameBufferInfo &out) {
  if (!mode.Info || !mode.FrameBufferBase) return false;
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &info = *mode.Info;
  UINT32 bits = 32;
  if (info.PixelFormat == PixelBltOnly || info.PixelFormat >= PixelFormatMax) return false;
  if (info.PixelFormat == PixelBitMask) {
    // Masks of 5, 5 and 5 bits with none reserved give 15, rounded up to 16 because a pixel takes
    // whole bytes.
    const EFI_PIXEL_BITMASK &masks = info.PixelInformation;
    // The reserved bits take room in a pixel too, so they count towards its size.
    bits = (CountBits(masks.RedMask | masks.GreenMask | masks.BlueMask | masks.ReservedMask) + 7) / 8 * 8;
    // Empty masks would give pixels and rows of 0 bytes.
    if (!bits) return false;
  }
  out.base = mode.FrameBufferBase;
  out.size = mode.FrameBufferSize;
  out.width = info.HorizontalResolution;
  out.height = info.VerticalResolution;
  out.bitsPerPixel = bits;
  // The row length follows PixelsPerScanLine, which can exceed the visible width: 1366 pixels
  // shown and 1376 per line at 32 bits make 5504 bytes, not 5464.
  out.bytesPerRow = bits / 8 * info.PixelsPerScanLine;
  return true;
}

GRAPHICS_INFORMATION_PROTOCOL *PlatformGraphicsInformation() { return &gGraphicsInformation; }

EFI_STATUS InstallPlatformGraphicsInformation() {
  return PlatformInstallInterface(GRAPHICS_INFORMATION_PROTOCOL_GUID, &gGraphicsInformation);
}
