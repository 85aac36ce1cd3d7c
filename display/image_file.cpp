// Image files named in the boot configuration, decoded by the firmware's image decoders.
#include "display/display_state.h"
#include "display/pictures.h"
#include "display/pixel.h"
#include "efi/protocols/image_decoder.h"
#include "firmware/file.h"
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "firmware/handle_list.h"
#include "firmware/protocol_lookup.h"

namespace {

// The fourth byte t weights the background: 0 keeps the colour, 255 shows the background.
UINT8 BlendByte(UINT8 colour, UINT8 weight, UINT8 background) {
  // The two weights add up to 255, so the result lies between the two inputs: colour 200, weight
  // 51 and background 100 give (200 * 204 + 51 * 100) / 255 = 180.
  const UINT32 mixed = (colour * (255u - weight) + weight * static_cast<UINT32>(background)) / 255u;
  return static_cast<UINT8>(mixed > 255 ? 255 : mixed);
}

// Works in place and keeps each pixel's fourth byte, so a second pass over the same buffer would
// blend the background in again; run it once per decoded picture.
VOID BlendWithBackground(UINT32 *pixels, UINTN count) {
  const UINT32 background = gDisplay.backgroundColour;
  for (UINTN k = 0; k < count; ++k) {
    const UINT32 pixel = pixels[k];
    const auto weight = static_cast<UINT8>(pixel >> 24);
    // Weight 0 means the plain colour, which is already what the pixel holds.
    if (!weight) continue;
    pixels[k] = PixelFromRgb(BlendByte(PixelRed(pixel), weight, PixelRed(background)),
                             BlendByte(PixelGreen(pixel), weight, PixelGreen(background)),
                             BlendByte(PixelBlue(pixel), weight, PixelBlue(background))) |
                (pixel & 0xFF000000u);
  }
}

// The first decoder that recognises the file, or null with the status to report.
IMAGE_DECODER_PROTOCOL *FindDecoder(VOID *file, UINTN size, EFI_STATUS *statusOut) {
  HandleList handles;
  *statusOut = HandleListByProtocol(IMAGE_DECODER_PROTOCOL_GUID, &handles);
  if (EFI_ERROR(*statusOut)) return nullptr;
  *statusOut = EFI_NOT_FOUND;
  // EFI_NOT_FOUND, set just before, is what the caller gets when no decoder accepts the file.
  for (EFI_HANDLE handle : handles) {
    if (!handle) continue;
    IMAGE_DECODER_PROTOCOL *decoder = nullptr;
    const EFI_STATUS status = ProtocolFromHandle(handle, IMAGE_DECODER_PROTOCOL_GUID, &decoder);
    // A failed protocol lookup ends the whole search with that status; later handles are not
    // tried.
    if (EFI_ERROR(status)) {
      *statusOut = status;
      return nullptr;
    }
    if (!EFI_ERROR(decoder->Recognize(file, size))) {
      *statusOut = EFI_SUCCESS;
      return decoder;
    }
  }
  return nullptr;
}

}  // namespace

// Reads the file, lets the first decoder that recognises it report the dimensions and produce the
// pixels, checks the two against each other, and blends the background in place. The dimensions
// are zeroed first and published only at the end, so every failure leaves them at 0.
EFI_STATUS DecodeImageFile(const CHAR8 *path, FirmwarePool<UINT32> *pixelsOut, UINT32 *widthOut, UINT32 *heightOut) {
  pixelsOut->Reset();
  *widthOut = *heightOut = 0;
  VOID *file = nullptr;
  UINTN fileSize = 0;
  EFI_STATUS status = ReadWholeFile(nullptr, path, &file, &fileSize, false);
  if (EFI_ERROR(status)) return status;
  // Owns the file's bytes from here on, as both the decoder search and the decoding read them and
  // every later return must free them.
  PoolPtr<> ownFile(file);

  IMAGE_DECODER_PROTOCOL *decoder = FindDecoder(file, fileSize, &status);
  if (!decoder) return status;
  UINTN width = 0, height = 0;
  status = decoder->GetDimensions(file, fileSize, &width, &height);
  if (EFI_ERROR(status)) return status;
  UINTN pixelsSize = 0;
  status = decoder->Decode(file, fileSize, pixelsOut->Receive(), &pixelsSize);
  if (EFI_ERROR(status)) {
    pixelsOut->ForgetAfterFailure();
    return status;
  }
  // The decoder is not ours: a buffer smaller than its own dimensions would be read past.
  const UINT64 needed = static_cast<UINT64>(width) * height * sizeof(UINT32);
  // Success from the decoder is not enough: a null buffer or an empty dimension is refused too. A
  // 100 x 50 picture needs 20000 bytes.
  if (!*pixelsOut || !width || !height || needed > pixelsSize) {
    pixelsOut->Reset();
    return EFI_INVALID_PARAMETER;
  }
  BlendWithBackground(pixelsOut->Get(), width * height);
  *widthOut = static_cast<UINT32>(width);
  *heightOut = static_cast<UINT32>(height);
  return EFI_SUCCESS;
}
