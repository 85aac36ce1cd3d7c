// The EFI 1.1 UGA draw protocol: older firmware's screen, used only without graphics output.
#pragma once
#include "efi/efi_system_table.h"

// Blue comes first in memory, so a pixel read as a little-endian 32-bit number is 0x00RRGGBB: red
// FF, green 80, blue 00 gives 0x00FF8000.
struct EFI_UGA_PIXEL {
  UINT8 Blue;
  UINT8 Green;
  UINT8 Red;
  UINT8 Reserved;
};
static_assert(sizeof(EFI_UGA_PIXEL) == 4);

enum EFI_UGA_BLT_OPERATION : UINT32 {
  EfiUgaVideoFill = 0,
  EfiUgaVideoToBltBuffer = 1,
  EfiUgaBltBufferToVideo = 2,
  EfiUgaVideoToVideo = 3,
  EfiUgaBltMax = 4,
};

struct EFI_UGA_DRAW_PROTOCOL {
  EFI_STATUS(EFIAPI *GetMode)
  (EFI_UGA_DRAW_PROTOCOL *self, UINT32 *horizontalResolution, UINT32 *verticalResolution, UINT32 *colorDepth,
   UINT32 *refreshRate);
  EFI_STATUS(EFIAPI *SetMode)
  (EFI_UGA_DRAW_PROTOCOL *self, UINT32 horizontalResolution, UINT32 verticalResolution, UINT32 colorDepth,
   UINT32 refreshRate);
  // The pixel coordinates and sizes are joined by delta, which is in bytes: the length of one full
  // row of bltBuffer. A buffer 100 pixels wide has a delta of 400, even when a narrower rectangle
  // is copied.
  EFI_STATUS(EFIAPI *Blt)
  (EFI_UGA_DRAW_PROTOCOL *self, EFI_UGA_PIXEL *bltBuffer, EFI_UGA_BLT_OPERATION operation, UINTN sourceX, UINTN sourceY,
   UINTN destinationX, UINTN destinationY, UINTN width, UINTN height, UINTN delta);
};
static_assert(sizeof(EFI_UGA_DRAW_PROTOCOL) == 12);
static_assert(__builtin_offsetof(EFI_UGA_DRAW_PROTOCOL, Blt) == 8);
