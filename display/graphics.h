// The graphics screen: the drawing interface, the frame buffer and the background colour.
#pragma once
#include "efi/efi.h"

// The display as the kernel reads it from the boot-arguments record.
struct BootVideo {
  UINT32 baseAddress;  // low 32 bits of the frame-buffer base
  UINT32 displayMode;  // 1 graphics, 2 text; left to the caller
  UINT32 bytesPerRow;
  UINT32 width;
  UINT32 height;
  UINT32 bitsPerPixel;
};
static_assert(sizeof(BootVideo) == 24);
static_assert(__builtin_offsetof(BootVideo, displayMode) == 4);
static_assert(__builtin_offsetof(BootVideo, bytesPerRow) == 8);
static_assert(__builtin_offsetof(BootVideo, bitsPerPixel) == 20);

// Graphics mode, the drawing interface (graphics output, else UGA), the background colour
// and the frame buffer. A failure means no picture can be drawn.
[[nodiscard]] EFI_STATUS InitializeGraphics();
// Finds the frame buffer once and keeps it. videoOut may be null; its displayMode is not
// written. EFI_DEVICE_ERROR when no usable frame buffer is known.
[[nodiscard]] EFI_STATUS QueryVideoInfo(BootVideo *videoOut);
