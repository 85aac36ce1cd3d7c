// Firmware addresses inside the flattened tree, given new values after the runtime move.
#pragma once
#include "efi/efi_types.h"

// The new address of one that may lie in a moved region (returned unchanged otherwise).
using FlatAddressConverter = UINT64 (*)(void *context, UINT64 address);

// Converts the "table" values of /efi/configuration-table/* and /efi/runtime-services
// (4 or 8 bytes each; a 4-byte value whose new address does not fit stays). Reads and
// writes only inside [tree, tree + length).
void FlatTreeConvertFirmwareAddresses(void *tree, UINT32 length, FlatAddressConverter convert, void *context);
