// Vendor graphics protocols of the platform firmware. Only the GUIDs and the positions of
// the functions the loader calls are fixed; the rest of each interface stays opaque.
#pragma once
#include "efi/efi_system_table.h"

// Describes the frame buffer when the graphics output protocol cannot.
inline constexpr EFI_GUID GRAPHICS_INFORMATION_PROTOCOL_GUID = {
    0xE316E100, 0x0751, 0x4C49, {0x90, 0x56, 0x48, 0x6C, 0x7E, 0x47, 0x29, 0x03}};

struct GRAPHICS_INFORMATION_PROTOCOL;
typedef EFI_STATUS(EFIAPI *GRAPHICS_INFORMATION_GET)(GRAPHICS_INFORMATION_PROTOCOL *self, UINT64 *frameBufferBase,
                                                     UINT64 *frameBufferSize, UINT32 *bytesPerRow, UINT32 *width,
                                                     UINT32 *height, UINT32 *bitsPerPixel);
struct GRAPHICS_INFORMATION_PROTOCOL {
  GRAPHICS_INFORMATION_GET GetInformation;
};
static_assert(__builtin_offsetof(GRAPHICS_INFORMATION_PROTOCOL, GetInformation) == 0);

// Takes part in handing the screen between the firmware, the loader and the kernel.
inline constexpr EFI_GUID GRAPHICS_CONFIGURATION_PROTOCOL_GUID = {
    0x8ECE08D8, 0xA6D4, 0x430B, {0xA7, 0xB0, 0x2D, 0xF3, 0x18, 0xE7, 0x88, 0x4A}};

// Requests of the entry at offset 4. The loader always passes every argument: with
// GRAPHICS_CONFIGURATION_PLAIN the count is 0 and the tables are null.
constexpr UINT32 GRAPHICS_CONFIGURATION_PLAIN = 0;
constexpr UINT32 GRAPHICS_CONFIGURATION_COLOUR_TABLES = 2;

struct GRAPHICS_CONFIGURATION_PROTOCOL;
typedef EFI_STATUS(EFIAPI *GRAPHICS_CONFIGURATION_CONFIGURE)(GRAPHICS_CONFIGURATION_PROTOCOL *self, UINT32 request,
                                                             UINT32 count, UINT16 *red, UINT16 *green, UINT16 *blue);
typedef EFI_STATUS(EFIAPI *GRAPHICS_CONFIGURATION_PREPARE)(GRAPHICS_CONFIGURATION_PROTOCOL *self);
struct GRAPHICS_CONFIGURATION_PROTOCOL {
  UINT8 opaque0[4];
  GRAPHICS_CONFIGURATION_CONFIGURE Configure;
  UINT8 opaque8[4];
  GRAPHICS_CONFIGURATION_PREPARE Prepare;
};
static_assert(__builtin_offsetof(GRAPHICS_CONFIGURATION_PROTOCOL, Configure) == 4);
static_assert(__builtin_offsetof(GRAPHICS_CONFIGURATION_PROTOCOL, Prepare) == 12);
