// The runtime services' part of the final memory map, through the kernel loader's map
// operations: the area is sized from the map before it is taken, and the services are
// moved into it once boot services are gone.
#include "firmware/guards.h"
#include "handoff/boot_args_providers.h"
#include "firmware/memory_map.h"
#include "loader/runtime_map.h"

EFI_STATUS MeasureRuntimeRegions(RuntimeRegions *out) {
  *out = {};
  EFI_MEMORY_DESCRIPTOR *map = nullptr;
  UINTN size = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  const EFI_STATUS status = GetMemoryMapWithRetry(&map, &size, &key, &descriptorSize, &version);
  if (EFI_ERROR(status)) return status;
  PoolPtr<EFI_MEMORY_DESCRIPTOR> owned(map);
  out->mapSize = size;
  out->descriptorSize = descriptorSize;
  out->descriptorCount = CountRuntimePages(map, size, descriptorSize, &out->pageCount);
  return EFI_SUCCESS;
}

EFI_STATUS MapRuntimeIntoArea(EFI_MEMORY_DESCRIPTOR *map, UINTN *mapSize, UINTN mapCapacity, UINTN descriptorSize,
                              UINT32 descriptorVersion, UINT64 areaPhysical, UINT64 areaPages, UINT64 areaVirtual,
                              UINT64 *systemTable, KernelImageInfo *kernelInfo) {
  // Slots are handed out in address order, and the kernel wants the map that way too.
  SortMemoryMap(map, *mapSize, descriptorSize);
  const EFI_STATUS status = MapRuntimeServices(map, mapSize, mapCapacity, descriptorSize, descriptorVersion,
                                               areaPhysical, areaPages, areaVirtual, systemTable, true, kernelInfo);
  if (EFI_ERROR(status)) return status;
  SortMemoryMap(map, *mapSize, descriptorSize);
  return EFI_SUCCESS;
}
