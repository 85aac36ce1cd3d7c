// The UEFI graphics output protocol, as far as the loader reads its mode and blits.
#pragma once
#include "efi/efi_system_table.h"

// Meaningful only when the pixel format is PixelBitMask; the two 8-bit formats fix their own byte
// order.
struct EFI_PIXEL_BITMASK {
  UINT32 RedMask;
  UINT32 GreenMask;
  UINT32 BlueMask;
  UINT32 ReservedMask;
};

enum EFI_GRAPHICS_PIXEL_FORMAT : UINT32 {
  PixelRedGreenBlueReserved8BitPerColor = 0,
  PixelBlueGreenRedReserved8BitPerColor = 1,
  PixelBitMask = 2,
  // No linear frame buffer exists in this format, so drawing must go through Blt.
  PixelBltOnly = 3,
  PixelFormatMax = 4,
};

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
  UINT32 Version;
  UINT32 HorizontalResolution;
  UINT32 VerticalResolution;
  EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
  EFI_PIXEL_BITMASK PixelInformation;
  // The row stride in pixels, which may exceed the visible width. With 1366 visible, 1376 per line
  // and 4-byte pixels, row 1 starts at byte 5504, not 5464.
  UINT32 PixelsPerScanLine;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);
static_assert(__builtin_offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation) == 16);
static_assert(__builtin_offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
  UINT32 MaxMode;
  UINT32 Mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
  UINTN SizeOfInfo;
  // 64 bits wide even for this 32-bit program, so check that it fits before turning it into a
  // pointer.
  EFI_PHYSICAL_ADDRESS FrameBufferBase;
  UINTN FrameBufferSize;
};
static_assert(__builtin_offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 16);
static_assert(__builtin_offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize) == 24);
// The last field ends at byte 28; the 8-byte alignment of FrameBufferBase pads the struct to 32.
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 32);

// Blit pixels are bytes blue, green, red and a reserved byte, whatever the screen's format.
struct EFI_GRAPHICS_OUTPUT_BLT_PIXEL {
  // Read as a little-endian UINT32, a pixel is 0x00RRGGBB: pure red is 0x00FF0000.
  UINT8 Blue;
  UINT8 Green;
  UINT8 Red;
  UINT8 Reserved;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL) == 4);

// The operation decides whether the source and destination coordinates refer to the screen or to
// the buffer.
enum EFI_GRAPHICS_OUTPUT_BLT_OPERATION : UINT32 {
  EfiBltVideoFill = 0,
  EfiBltVideoToBltBuffer = 1,
  EfiBltBufferToVideo = 2,
  EfiBltVideoToVideo = 3,
  EfiGraphicsOutputBltOperationMax = 4,
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
  // The firmware allocates *info from pool, and the caller frees it.
  EFI_STATUS(EFIAPI *QueryMode)
  (EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 modeNumber, UINTN *sizeOfInfo,
   EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info);
  EFI_STATUS(EFIAPI *SetMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 modeNumber);
  // delta is the buffer's row length in bytes, and 0 means rows of exactly width pixels. To blit
  // part of a 100-pixel-wide buffer, pass 400.
  EFI_STATUS(EFIAPI *Blt)
  (EFI_GRAPHICS_OUTPUT_PROTOCOL *self, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *bltBuffer,
   EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation, UINTN sourceX, UINTN sourceY, UINTN destinationX, UINTN destinationY,
   UINTN width, UINTN height, UINTN delta);
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == 16);
static_assert(__builtin_offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Blt) == 8);
