// A vendor protocol on the 1394 controller's handle; only its presence is reported, before
// and after the firmware's drivers let go. Its interface stays opaque.
#pragma once
#include "efi/efi_types.h"

inline constexpr EFI_GUID FIREWIRE_CONTROLLER_PROBE_PROTOCOL_GUID = {
    0x67708AA8, 0x2079, 0x4E4F, {0xB1, 0x58, 0xB1, 0x5B, 0x1F, 0x6A, 0x6C, 0x92}};
