// The pictures drawn whole in the middle of the screen: the boot and failure logos (the
// configured image file or the built-in picture) and the built-in panic picture.
#include "state/boot_mode.h"
#include "display/builtin_pictures.h"
#include "display/display_state.h"
#include "display/draw.h"
#include "display/pictures.h"
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "firmware/text.h"
#include "plist/plist.h"

namespace {

constexpr INT64 kDefaultLogoScale = 125;  // per mille
constexpr UINT32 kFullSizeScreenHeight = 1080;

// Pixels of a decoded image file as the logo: scaled down on smaller screens. False when
// the image cannot be used, so that the built-in logo is drawn instead.
bool LogoFromImageFile(const CHAR8 *path, UINT32 **pixelsOut, UINT32 *widthOut, UINT32 *heightOut) {
  FirmwarePool<UINT32> decoded;
  UINT32 width = 0, height = 0;
  if (EFI_ERROR(DecodeImageFile(path, &decoded, &width, &height))) return false;

  INT64 scale = kDefaultLogoScale;
  INT64 configured = 0;
  if (!EFI_ERROR(PlistGetInteger("Boot Logo Scale", &configured))) scale = configured;
  if (scale <= 0 || gDisplay.height >= kFullSizeScreenHeight) {
    // Unscaled it must still fit: a blit off the screen would draw nothing at all.
    if (width > gDisplay.width || height > gDisplay.height) return false;
    const UINTN bytes = static_cast<UINTN>(width) * height * sizeof(UINT32);
    auto *copy = static_cast<UINT32 *>(PoolAlloc(bytes));
    if (!copy) return false;
    MemCopy(copy, decoded.Get(), bytes);
    *pixelsOut = copy;
    *widthOut = width;
    *heightOut = height;
    return true;
  }
  if (scale > 0xFFFFFFFF) return false;
  return !EFI_ERROR(
      ScaleImage(decoded.Get(), width, height, pixelsOut, widthOut, heightOut, static_cast<UINT32>(scale)));
}

}  // namespace

EFI_STATUS LoadLogoImage(bool isBootLogo, UINT32 **pixelsOut, UINT32 *widthOut, UINT32 *heightOut) {
  *pixelsOut = nullptr;
  *widthOut = *heightOut = 0;
  const CHAR8 *path = PlistGetString(nullptr, isBootLogo ? "Boot Logo" : "Boot Fail Logo", nullptr);
  if (path && LogoFromImageFile(path, pixelsOut, widthOut, heightOut)) return EFI_SUCCESS;

  const BuiltInPicture &logo = BuiltInLogo(isBootLogo, gDisplay.highDensity);
  const EFI_STATUS status = DecodeBuiltInPicture(logo, pixelsOut);
  if (EFI_ERROR(status)) return status;
  *widthOut = logo.width;
  *heightOut = logo.height;
  return EFI_SUCCESS;
}

EFI_STATUS DrawLogo(bool isBootLogo) {
  if (!PicturesCanBeDrawn()) return EFI_SUCCESS;
  (void)ClearScreen();
  UINT32 *pixels = nullptr;
  UINT32 width = 0, height = 0;
  EFI_STATUS status = LoadLogoImage(isBootLogo, &pixels, &width, &height);
  if (EFI_ERROR(status)) return status;
  status = DrawCentred(pixels, width, height);
  PoolFree(pixels);
  if (EFI_ERROR(status) || !isBootLogo || !BootModeTest(BOOT_MODE_NETWORK)) return status;
  return StartBootAnimation();
}

EFI_STATUS DrawPanicPicture() {
  if (!PicturesCanBeDrawn()) return EFI_SUCCESS;
  const BuiltInPicture &picture = BuiltInPanicPicture(gDisplay.highDensity);
  UINT32 *decoded = nullptr;
  const EFI_STATUS status = DecodeBuiltInPicture(picture, &decoded);
  if (EFI_ERROR(status)) return status;
  PoolPtr<UINT32> pixels(decoded);
  return DrawCentred(pixels.Get(), picture.width, picture.height);
}
