// The vendor network-boot information protocol: the DHCP and BSDP answers the firmware
// received while it booted from the network. Only its two entries are fixed, both with the
// size protocol of GetVariable: a null buffer and *size 0 give EFI_BUFFER_TOO_SMALL and the
// size needed; a buffer of that size is filled and *size set to the bytes written.
#pragma once
#include "efi/efi_system_table.h"

inline constexpr EFI_GUID NETWORK_BOOT_INFORMATION_PROTOCOL_GUID = {
    0x78EE99FB, 0x6A5E, 0x4186, {0x97, 0xDE, 0xCD, 0x0A, 0xBA, 0x34, 0x5A, 0x74}};

struct NETWORK_BOOT_INFORMATION_PROTOCOL;
typedef EFI_STATUS(EFIAPI *NETWORK_BOOT_GET_RESPONSE)(NETWORK_BOOT_INFORMATION_PROTOCOL *self, UINTN *size,
                                                      VOID *buffer);
struct NETWORK_BOOT_INFORMATION_PROTOCOL {
  NETWORK_BOOT_GET_RESPONSE GetDhcpResponse;
  NETWORK_BOOT_GET_RESPONSE GetBsdpResponse;
};
static_assert(__builtin_offsetof(NETWORK_BOOT_INFORMATION_PROTOCOL, GetDhcpResponse) == 0);
static_assert(__builtin_offsetof(NETWORK_BOOT_INFORMATION_PROTOCOL, GetBsdpResponse) == 4);
