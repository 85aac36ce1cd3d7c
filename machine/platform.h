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
// Marks the ACPI global area in the final memory map of *size bytes, which grows by up to
// two descriptors within capacity bytes. EFI_BUFFER_TOO_SMALL, with the map unchanged, when
// the pieces do not fit: a map that leaves the area usable is not to be handed out.
[[nodiscard]] EFI_STATUS ReserveAcpiGlobalArea(EFI_MEMORY_DESCRIPTOR *map, UINTN *size, UINTN capacity,
                                               UINTN descriptorSize);

const CHAR8 *GetPlatformModel();  // never empty
void GetSystemUuid(UINT8 out16[16]);
UINT64 GetInstalledMemorySize();    // bytes, from SMBIOS
UINT64 GetAcpiGlobalAreaAddress();  // 0 when there is none
