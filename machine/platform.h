// The platform description: facts from ACPI, SMBIOS, the data hub and NVRAM, published
// in the device tree or answered on request.
#pragma once
#include "efi/efi.h"
#include "machine/acpi.h"

// Early, from the main sequence (after DeviceTreeInitialize for the last two).
[[nodiscard]] EFI_STATUS ProvideRomAndMlb();  // always succeeds
[[nodiscard]] EFI_STATUS ScanSmbios();        // always succeeds
[[nodiscard]] EFI_STATUS PublishPlatformNode();
// Late, while the boot arguments are finished: /chosen "machine-signature", the /efi
// subtree, the device properties, and the board identifier in the SMBIOS table.
[[nodiscard]] EFI_STATUS PublishFirmwareDescription();

// Firmware features and, when they allow it, the ACPI global area's address.
void ReadFirmwareFeatures();
// Marks the ACPI global area in the final memory map; the buffer must have room for two
// more descriptors. Returns the map's new size in bytes.
UINTN ReserveAcpiGlobalArea(EFI_MEMORY_DESCRIPTOR *map, UINTN size, UINTN descriptorSize);

const CHAR8 *GetPlatformModel();  // never empty
void GetSystemUuid(UINT8 out16[16]);
UINT64 GetInstalledMemorySize();    // bytes, from SMBIOS
UINT64 GetAcpiGlobalAreaAddress();  // 0 when there is none
