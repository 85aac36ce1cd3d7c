// The firmware's memory map as the loader hands it to the kernel: taken with retries,
// counted, filtered, ordered and cut. A map is an array of descriptors one descriptor size
// apart (the firmware's value, at least 40 bytes); its length in bytes travels beside it.
#pragma once
#include "efi/efi.h"

// Takes the map into pool memory that the caller frees. A map that grows between sizing
// and reading is read again, up to five times in all; on failure nothing is handed out.
[[nodiscard]] EFI_STATUS GetMemoryMapWithRetry(EFI_MEMORY_DESCRIPTOR **mapOut, UINTN *mapSizeOut, UINTN *mapKeyOut,
                                               UINTN *descriptorSizeOut, UINT32 *descriptorVersionOut);

// The number of descriptors with the runtime attribute; their pages go to *pagesOut.
UINTN CountRuntimePages(const EFI_MEMORY_DESCRIPTOR *map, UINTN mapSize, UINTN descriptorSize, UINT64 *pagesOut);

// Keeps, in order, only runtime descriptors of a type other than reserved (0).
[[nodiscard]] EFI_STATUS KeepRuntimeDescriptors(EFI_MEMORY_DESCRIPTOR *map, UINTN *mapSize, UINTN descriptorSize);

// Stable sort by physical start.
void SortMemoryMap(EFI_MEMORY_DESCRIPTOR *map, UINTN mapSize, UINTN descriptorSize);

// Cuts [physicalStart, physicalStart + pageCount pages) out of the descriptor holding
// physicalStart: a head and a tail piece are appended at the end of the map, which grows by
// up to two descriptors within mapCapacity bytes, and the descriptor left with the range
// comes back in *descriptorOut. Without a descriptor holding physicalStart nothing changes
// and *descriptorOut is not written. EFI_BUFFER_TOO_SMALL when the pieces do not fit the
// capacity; the map is left as it was.
[[nodiscard]] EFI_STATUS CarveMemoryDescriptor(EFI_MEMORY_DESCRIPTOR *map, UINTN *mapSize, UINTN mapCapacity,
                                               UINTN descriptorSize, EFI_MEMORY_DESCRIPTOR **descriptorOut,
                                               UINT64 physicalStart, UINT64 pageCount);

inline EFI_MEMORY_DESCRIPTOR *MemoryDescriptorAt(EFI_MEMORY_DESCRIPTOR *map, UINTN index, UINTN descriptorSize) {
  return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<UINT8 *>(map) + index * descriptorSize);
}
inline const EFI_MEMORY_DESCRIPTOR *MemoryDescriptorAt(const EFI_MEMORY_DESCRIPTOR *map, UINTN index,
                                                       UINTN descriptorSize) {
  return reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<const UINT8 *>(map) + index * descriptorSize);
}
inline bool MemoryDescriptorHolds(const EFI_MEMORY_DESCRIPTOR &d, UINT64 address) {
  return address >= d.PhysicalStart && address - d.PhysicalStart < d.NumberOfPages * EFI_PAGE_SIZE;
}
