// What the kernel learns about the display, and the failure logo it may draw itself.
#include "state/boot_mode.h"
#include "display/builtin_pictures.h"
#include "display/display_state.h"
#include "display/graphics.h"
#include "display/pictures.h"
#include "firmware/memory.h"
#include "firmware/physical.h"
#include "firmware/text.h"
#include "handoff/boot_args.h"

namespace {

constexpr UINT32 kDisplayModeGraphics = 1;
constexpr UINT32 kDisplayModeText = 2;
constexpr UINT64 kColourTableSize = 768;

// Leads "FailedImage"; the LZSS-packed indices follow it.
struct FailedImageHeader {
  UINT32 width;
  UINT32 height;
  UINT32 zero;
  UINT8 unused[20];  // zeroed
};
static_assert(sizeof(FailedImageHeader) == 32);
static_assert(__builtin_offsetof(FailedImageHeader, height) == 4);
static_assert(__builtin_offsetof(FailedImageHeader, zero) == 8);
static_assert(__builtin_offsetof(FailedImageHeader, unused) == 12);

// Kernel memory of size bytes entered under name; a pointer to it, or null with the status.
void *HandOverBlock(const CHAR8 *name, UINT64 size, EFI_STATUS *statusOut) {
  UINT64 allocated = size;
  UINT64 virtualAddress = 0;
  const UINT64 physical = KernelMemoryAlloc(&allocated, &virtualAddress);
  if (!physical) {
    *statusOut = EFI_OUT_OF_RESOURCES;
    return nullptr;
  }
  *statusOut = AddMemoryMapEntry(name, physical, size);
  if (EFI_ERROR(*statusOut)) {
    KernelMemoryFree(virtualAddress, physical);
    return nullptr;
  }
  return PhysToPtr(physical);
}

}  // namespace

EFI_STATUS PublishDisplayHandoff(BootArgs *bootArgs) {
  if (!bootArgs) return EFI_INVALID_PARAMETER;
  BootVideo &video = bootArgs->video;
  video.baseAddress = 0;
  (void)QueryVideoInfo(&video);  // no mode: the base stays 0, checked below
  if (!video.baseAddress) video = BootVideo{};
  video.displayMode = BootModeTest(BOOT_MODE_GRAPHICS) ? kDisplayModeGraphics : kDisplayModeText;
  if (gDisplay.highDensity) bootArgs->flags |= BOOT_ARGS_FLAG_HIGH_DENSITY;

  const BuiltInPicture &logo = BuiltInLogo(false, gDisplay.highDensity);
  EFI_STATUS status = EFI_SUCCESS;
  void *colours = HandOverBlock("FailedCLUT", kColourTableSize, &status);
  if (!colours) return status;
  MemCopy(colours, logo.colourTable, kColourTableSize);

  auto *image =
      static_cast<UINT8 *>(HandOverBlock("FailedImage", sizeof(FailedImageHeader) + logo.packedSize, &status));
  if (!image) return status;
  FailedImageHeader header{};
  header.width = logo.width;
  header.height = logo.height;
  MemCopy(image, &header, sizeof header);
  MemCopy(image + sizeof header, logo.packed, logo.packedSize);
  return EFI_SUCCESS;
}
