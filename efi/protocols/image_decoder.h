// The platform firmware's image decoder. Only the GUID and the three entries the loader
// calls are fixed; they take no interface argument. The decoded pixels are blit pixels
// whose fourth byte weights the background (0 opaque, 255 background only), in a pool
// buffer that the caller frees with the firmware's FreePool.
#pragma once
#include "efi/efi_system_table.h"

inline constexpr EFI_GUID IMAGE_DECODER_PROTOCOL_GUID = {
    0x0DFCE9F6, 0xC4E3, 0x45EE, {0xA0, 0x6A, 0xA8, 0x61, 0x3B, 0x98, 0xA5, 0x07}};

// Success when the decoder understands the file.
typedef EFI_STATUS(EFIAPI *IMAGE_DECODER_RECOGNIZE)(VOID *file, UINTN fileSize);
typedef EFI_STATUS(EFIAPI *IMAGE_DECODER_GET_DIMENSIONS)(VOID *file, UINTN fileSize, UINTN *width, UINTN *height);
typedef EFI_STATUS(EFIAPI *IMAGE_DECODER_DECODE)(VOID *file, UINTN fileSize, UINT32 **pixels, UINTN *pixelsSize);

struct IMAGE_DECODER_PROTOCOL {
  UINT8 opaque0[12];
  IMAGE_DECODER_RECOGNIZE Recognize;
  IMAGE_DECODER_GET_DIMENSIONS GetDimensions;
  IMAGE_DECODER_DECODE Decode;
};
static_assert(__builtin_offsetof(IMAGE_DECODER_PROTOCOL, Recognize) == 12);
static_assert(__builtin_offsetof(IMAGE_DECODER_PROTOCOL, GetDimensions) == 16);
static_assert(__builtin_offsetof(IMAGE_DECODER_PROTOCOL, Decode) == 20);
