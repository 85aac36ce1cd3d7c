// The end of BootArgsFinalize: the final memory map, the exit from boot services and the
// runtime mapping.
#pragma once
#include "handoff/boot_args.h"

// Sizes and allocates the runtime area and the map buffer, takes the final map (up to five
// attempts), leaves boot services, reserves the ACPI global area and maps the runtime
// services. Once boot services are left they stay forgotten, whatever follows.
[[nodiscard]] EFI_STATUS BootArgsFinishMemoryMap(BootArgs *bootArgs, KernelImageInfo *kernelInfo);
