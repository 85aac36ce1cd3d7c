// What a network boot tells the kernel: the network interface to mount the root from, and
// the answers the boot servers gave the firmware.
#pragma once
#include "efi/efi.h"

// The root-matching dictionary (XML text, pool memory the caller frees) naming the
// interface of the boot device path's first MAC-address node by its address. Null when
// the path has no usable MAC-address node or memory runs out.
CHAR8 *NetworkRootMatching(const EFI_DEVICE_PATH_PROTOCOL *bootDevicePath);

// The DHCP and BSDP responses as "dhcp-response" and "bsdp-response" under /chosen, from
// the boot device's network-boot interface or else any. A response the firmware cannot
// give is left out; only a /chosen that cannot be made is an error.
[[nodiscard]] EFI_STATUS PublishNetworkBootInfo(EFI_HANDLE bootDeviceHandle);
