/*
 * Chooses a built-in picture by kind and screen density and unpacks it into blit pixels. The
 * tables pair each picture's size, packed bytes and colour table with the flag for its packing. A
 * caller takes a reference from one of the selecting functions and passes it to
 * DecodeBuiltInPicture, which unpacks one colour index per pixel and then maps the indices through
 * the colour table. The tables are constant, so the references stay valid.
 */
#include "display/builtin_pictures.h"

#include "boot_pictures_data.h"
#include "display/pictures.h"
#include "firmware/guards.h"
#include "decompress/decompress.h"

namespace {

// The kernel draws the failure logo itself from "FailedImage"; the sizes are its contract.
static_assert(kPictureBootLogoWidth == 84 && kPictureBootLogoHeight == 103);
static_assert(kPictureBootLogoLargeWidth == 168 && kPictureBootLogoLargeHeight == 206);
static_assert(kPictureFailureLogoWidth == 100 && kPictureFailureLogoHeight == 100);
static_assert(kPictureFailureLogoLargeWidth == 200 && kPictureFailureLogoLargeHeight == 200);
// The spinner must stay square: the boot animation uses the width for both sides of a frame.
static_assert(kPictureSpinnerWidth == 32 && kPictureSpinnerHeight == 32 && kPictureSpinnerFrames == 18);
static_assert(kPictureSpinnerLargeWidth == 64 && kPictureSpinnerLargeHeight == 64 && kPictureSpinnerLargeFrames == 18);
static_assert(kPicturePanicWidth == 460 && kPicturePanicHeight == 285);
static_assert(kPicturePanicLargeWidth == 920 && kPicturePanicLargeHeight == 570);
// 256 colours of 3 bytes, so every possible 8-bit index has an entry.
static_assert(sizeof kPictureInkColours == 768 && sizeof kPicturePanicColours == 768);

// Pastes the name into the constants' names, so Panic reads kPicturePanicWidth and the rest. The
// values are positional and must follow the field order of BuiltInPicture; sizeof gives the packed
// size only while the packed data is an array.
#define BUILT_IN_PICTURE(name, colours, lzvn)                                                             \
  BuiltInPicture {                                                                                        \
    kPicture##name##Width, kPicture##name##Height, kPicture##name##Frames, sizeof kPicture##name##Packed, \
        kPicture##name##Packed, colours, lzvn                                                             \
  }

// Indexed by 0 for the boot logo, 2 for the failure logo, plus 1 with high density.
constinit const BuiltInPicture kLogos[4] = {
    BUILT_IN_PICTURE(BootLogo, kPictureInkColours, true),
    BUILT_IN_PICTURE(BootLogoLarge, kPictureInkColours, true),
    BUILT_IN_PICTURE(FailureLogo, kPictureInkColours, false),
    BUILT_IN_PICTURE(FailureLogoLarge, kPictureInkColours, false),
};
constinit const BuiltInPicture kSpinners[2] = {
    BUILT_IN_PICTURE(Spinner, kPictureInkColours, false),
    BUILT_IN_PICTURE(SpinnerLarge, kPictureInkColours, false),
};
constinit const BuiltInPicture kPanicPictures[2] = {
    BUILT_IN_PICTURE(Panic, kPicturePanicColours, true),
    BUILT_IN_PICTURE(PanicLarge, kPicturePanicColours, true),
};

#undef BUILT_IN_PICTURE

}  // namespace

const BuiltInPicture &BuiltInLogo(bool isBootLogo, bool highDensity) {
  // The high-density failure logo is entry 2 + 1 = 3.
  return kLogos[(isBootLogo ? 0 : 2) + (highDensity ? 1 : 0)];
}
const BuiltInPicture &BuiltInSpinner(bool highDensity) { return kSpinners[highDensity ? 1 : 0]; }
const BuiltInPicture &BuiltInPanicPicture(bool highDensity) { return kPanicPictures[highDensity ? 1 : 0]; }

// The output is null after any failure before the final conversion; StartBootAnimation depends on
// this to decode again on its next call.
EFI_STATUS DecodeBuiltInPicture(const BuiltInPicture &picture, UINT32 **pixelsOut) {
  *pixelsOut = nullptr;
  // Widened before multiplying, so the 32-bit limit below is tested against the unwrapped product.
  // The large spinner needs 64 * 64 * 18 = 73728 index bytes.
  const UINT64 count = static_cast<UINT64>(picture.width) * picture.height * picture.frames;
  if (!count || count > 0xFFFFFFFFull) return EFI_OUT_OF_RESOURCES;
  const auto size = static_cast<UINT32>(count);
  PoolPtr<UINT8> indices = PoolPtr<UINT8>::Allocate(size);
  if (!indices) return EFI_OUT_OF_RESOURCES;
  UINT32 produced = 0;
  const EFI_STATUS status = picture.lzvn
                                ? DecompressLzvn(picture.packed, picture.packedSize, indices.Get(), size, &produced)
                                : DecompressLzss(picture.packed, picture.packedSize, indices.Get(), size, &produced);
  if (EFI_ERROR(status)) return status;
  // Short data would leave indices that were never written.
  if (produced != size) return EFI_LOAD_ERROR;
  return IndexedToPixels(pixelsOut, indices.Get(), picture.width, picture.height, picture.frames, picture.colourTable);
}
