// What other subsystems contribute while the boot arguments are made. Each call goes
// through one function here.
#pragma once
#include "efi/efi.h"
#include "handoff/boot_args.h"
#include "loader/kernel_image_info.h"

// A root-matching text (pool memory) naming the network interface of a network boot, or null.
CHAR8 *ChosenNetworkRootMatching(const EFI_DEVICE_PATH_PROTOCOL *bootDevicePath);
// The DHCP and BSDP answers of a network boot under /chosen.
[[nodiscard]] EFI_STATUS ChosenPublishNetworkBootInfo(EFI_HANDLE bootDeviceHandle);
// The unlocked root volume's key store, in kernel memory and announced under /chosen.
[[nodiscard]] EFI_STATUS BootArgsBuildKeyStore(UINT64 *addressOut, UINT64 *sizeOut);
// video, the high-density flag and the failure pictures the kernel may show.
[[nodiscard]] EFI_STATUS BootArgsPublishDisplayHandoff(BootArgs *bootArgs);

// The runtime mapping (boot_args_runtime.cpp).
// The firmware's map as it is now: its size, descriptor size and the runtime regions the
// runtime area must hold.
struct RuntimeRegions {
  UINTN mapSize;
  UINTN descriptorSize;
  UINTN descriptorCount;  // descriptors with the runtime attribute
  UINT64 pageCount;       // their pages together
};
[[nodiscard]] EFI_STATUS MeasureRuntimeRegions(RuntimeRegions *out);
// After boot services are gone: orders the final map (in a buffer of mapCapacity bytes),
// moves the runtime services into the area at areaPhysical (areaVirtual for the kernel) and
// orders the map again. *systemTable comes in as the firmware's system table and goes out
// as the address the kernel uses.
[[nodiscard]] EFI_STATUS MapRuntimeIntoArea(EFI_MEMORY_DESCRIPTOR *map, UINTN *mapSize, UINTN mapCapacity,
                                            UINTN descriptorSize, UINT32 descriptorVersion, UINT64 areaPhysical,
                                            UINT64 areaPages, UINT64 areaVirtual, UINT64 *systemTable,
                                            KernelImageInfo *kernelInfo);
