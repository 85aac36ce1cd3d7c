// The pictures of a normal boot: the boot and failure logos, the network-boot animation,
// the panic picture, and the display description and failure pictures handed to the
// kernel. Drawing happens only with a known frame buffer in graphics mode, and never prints.
#pragma once
#include "efi/efi.h"
#include "firmware/firmware_pool.h"

struct BootArgs;

// The boot logo (true) or the failure logo, centred on a cleared screen; the boot logo of
// a network boot starts the animation below it. 0 without a screen to draw on.
[[nodiscard]] EFI_STATUS DrawLogo(bool isBootLogo);
// The network-boot animation below the boot logo: a timer event draws the next frame every
// 100 ms. Start decodes the frames (once), draws the first and starts the timer; a running
// animation is left running. Stop closes the timer and clears the animation's square;
// nothing without a running animation.
[[nodiscard]] EFI_STATUS StartBootAnimation();
[[nodiscard]] EFI_STATUS StopBootAnimation();
// The panic picture, centred; the screen is not cleared.
[[nodiscard]] EFI_STATUS DrawPanicPicture();

// The logo's pixels in a new pool buffer (PoolFree): the configured image file when it
// decodes and fits, else the built-in logo. On failure the width and height are 0.
[[nodiscard]] EFI_STATUS LoadLogoImage(bool isBootLogo, UINT32 **pixelsOut, UINT32 *widthOut, UINT32 *heightOut);
// Decodes a file of the boot volume through the firmware's image decoders and lays it over
// the background colour. The pixels stay the firmware's pool buffer; pixelsOut gives it back.
[[nodiscard]] EFI_STATUS DecodeImageFile(const CHAR8 *path, FirmwarePool<UINT32> *pixelsOut, UINT32 *widthOut,
                                         UINT32 *heightOut);
// Nearest-neighbour scaling by scale / 1000 into a new pool buffer. EFI_INVALID_PARAMETER
// when the result would be empty or larger than the screen.
[[nodiscard]] EFI_STATUS ScaleImage(const UINT32 *pixels, UINT32 width, UINT32 height, UINT32 **pixelsOut,
                                    UINT32 *widthOut, UINT32 *heightOut, UINT32 scale);
// Colour indices (width x height x frames) into a new pool buffer of blit pixels;
// colourTable holds 256 red, green, blue triplets.
[[nodiscard]] EFI_STATUS IndexedToPixels(UINT32 **pixelsOut, const UINT8 *indices, UINT32 width, UINT32 height,
                                         UINT32 frames, const UINT8 *colourTable);

// The record's video block and high-density flag, and the "FailedCLUT" and "FailedImage"
// records in kernel memory, entered in /chosen/memory-map.
[[nodiscard]] EFI_STATUS PublishDisplayHandoff(BootArgs *bootArgs);
