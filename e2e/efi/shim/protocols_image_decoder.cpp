// The platform's image decoder, for one plain format the harness writes: "SIMG", the width
// and the height as little-endian words, then width x height blit pixels whose fourth byte
// weights the background. The simulated firmware's decoder reads the same files, so the
// host can render what the loader draws from them.
//   protocol imagedecoder   (no arguments)
#include "e2e/efi/shim/protocols.h"
#include "e2e/efi/shim/report.h"
#include "efi/protocols/image_decoder.h"
#include "firmware/firmware_refs.h"
#include "firmware/text.h"

namespace {

constexpr UINT8 kSignature[4] = {'S', 'I', 'M', 'G'};
constexpr UINTN kHeaderSize = 12;
constexpr UINT32 kLargestSide = 8192;

UINT32 Word(const void *file, UINTN offset) {
  UINT32 word;
  MemCopy(&word, static_cast<const UINT8 *>(file) + offset, sizeof word);
  return word;
}

// The file's sides when it is whole: header, sides no larger than kLargestSide, all pixels.
bool Sides(const void *file, UINTN size, UINT32 *width, UINT32 *height) {
  if (!file || size < kHeaderSize || MemCompare(file, kSignature, sizeof kSignature)) return false;
  *width = Word(file, 4);
  *height = Word(file, 8);
  if (*width == 0 || *height == 0 || *width > kLargestSide || *height > kLargestSide) return false;
  return size - kHeaderSize >= static_cast<UINT64>(*width) * *height * 4;
}

EFI_STATUS EFIAPI Recognize(void *file, UINTN size) {
  UINT32 width, height;
  return Sides(file, size, &width, &height) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetDimensions(void *file, UINTN size, UINTN *widthOut, UINTN *heightOut) {
  UINT32 width, height;
  if (!widthOut || !heightOut || !Sides(file, size, &width, &height)) return EFI_INVALID_PARAMETER;
  *widthOut = width;
  *heightOut = height;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Decode(void *file, UINTN size, UINT32 **pixelsOut, UINTN *sizeOut) {
  UINT32 width, height;
  if (!pixelsOut || !sizeOut || !Sides(file, size, &width, &height)) return EFI_INVALID_PARAMETER;
  const UINTN bytes = static_cast<UINTN>(width) * height * 4;
  void *pixels = nullptr;
  const EFI_STATUS status = gBS->AllocatePool(EfiBootServicesData, bytes, &pixels);
  if (EFI_ERROR(status)) return status;
  MemCopy(pixels, static_cast<const UINT8 *>(file) + kHeaderSize, bytes);
  *pixelsOut = static_cast<UINT32 *>(pixels);
  *sizeOut = bytes;
  ShimReport("image decoded: %dx%d", width, height);
  return EFI_SUCCESS;
}

constinit IMAGE_DECODER_PROTOCOL gDecoder = {{}, Recognize, GetDimensions, Decode};

}  // namespace

EFI_STATUS InstallImageDecoderProtocol(const CHAR8 *) {
  return InstallOnNewHandle(IMAGE_DECODER_PROTOCOL_GUID, &gDecoder);
}
