// Moving the firmware's runtime services into the kernel's window. The kernel maps only
// virtual V to physical V AND 0x3FFFFFFF, so every runtime region gets a slot in a runtime
// area the caller took from kernel memory, the firmware is told the new addresses, the
// regions are moved there and the system table and the map follow them.
#pragma once
#include "efi/efi.h"
#include "loader/kernel_image_info.h"

// map: sorted by physical start, *mapSize bytes in a buffer of mapCapacity bytes; the
// rewrite appends the pieces left around the slots, up to two for each region that moves and
// two for the thunk's code, and never beyond the capacity. The runtime area
// is runtimePages pages at runtimePhysical, seen by the kernel at runtimeVirtual; a virtual
// start of 4 GiB or more means a 64-bit kernel, which gets the 64-bit tables of the thunk.
// The holder comes in with the physical address of the firmware's system table and goes out
// with the one the kernel is to use. With rewrite the old places become free memory and the
// slots runtime memory; without it (a resumed system) descriptors just take their slots.
// EFI_NO_MAPPING when a region does not fit the area (nothing has moved then, but virtual
// starts may already be set) or SetVirtualAddressMap fails. EFI_BUFFER_TOO_SMALL when the
// capacity cannot hold those pieces (found before anything moves) or a firmware map whose
// runtime memory overlaps the area needs more (the map is then not to be handed out).
// Calls no boot service.
[[nodiscard]] EFI_STATUS MapRuntimeServices(EFI_MEMORY_DESCRIPTOR *map, UINTN *mapSize, UINTN mapCapacity,
                                            UINTN descriptorSize, UINT32 descriptorVersion, UINT64 runtimePhysical,
                                            UINT64 runtimePages, UINT64 runtimeVirtual, UINT64 *systemTableHolder,
                                            BOOLEAN rewrite, const KernelImageInfo *kernel);

// The next MapRuntimeServices also gives the flattened tree's firmware addresses (the
// configuration tables and the runtime services) their values after the move.
void RuntimeMapFollowTree(void *tree, UINT32 length);
