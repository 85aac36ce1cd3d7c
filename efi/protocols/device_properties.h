// The firmware's device-property protocol, declared as far as the loader calls it: one
// function that fills a buffer with the properties collected for the operating system.
#pragma once
#include "efi/efi_system_table.h"

inline constexpr EFI_GUID DEVICE_PROPERTIES_PROTOCOL_GUID = {
    0x91BD12FE, 0xF6C3, 0x44FB, {0xA5, 0xB7, 0x51, 0x22, 0xAB, 0x30, 0x3A, 0xE0}};

struct DEVICE_PROPERTIES_PROTOCOL {
  UINT8 NotUsed[20];  // fields and functions the loader does not touch
  // EFI_BUFFER_TOO_SMALL with the size needed in *size when the buffer is too small.
  EFI_STATUS(EFIAPI *GetPropertyBuffer)(DEVICE_PROPERTIES_PROTOCOL *self, VOID *buffer, UINT32 *size);
};
static_assert(__builtin_offsetof(DEVICE_PROPERTIES_PROTOCOL, GetPropertyBuffer) == 20);
