// Tracked pool and page memory, and the allocator for the kernel's own memory.
// Every block handed out is recorded, so leaks and double frees show up in the live list.
#pragma once
#include "efi/efi.h"

struct PageAllocation {
  UINT64 physicalAddress;  // 0 for a pool block
  UINT64 size;             // bytes; for pages the page count times 4096
  void *poolPointer;       // null for a page block
  PageAllocation *next;
};
static_assert(sizeof(PageAllocation) == 24);

constexpr UINTN kRecordBlockSize = 4096;
constexpr UINTN kRecordsPerBlock = kRecordBlockSize / sizeof(PageAllocation);  // slot 0 tracks the block
static_assert(kRecordsPerBlock == 170);

// Kernel memory lives at physical = virtual AND this mask.
constexpr UINT64 kKernelPhysicalMask = 0x3FFFFFFFULL;
inline UINT64 KernelVirtualToPhysical(UINT64 virtualAddress) { return virtualAddress & kKernelPhysicalMask; }

void *PoolAlloc(UINTN size);
void PoolFree(void *pointer);
// How many pool requests have failed since the start: a step compares it before and after.
UINTN PoolFailureCount();
void *PageAlloc(EFI_ALLOCATE_TYPE allocationType, EFI_MEMORY_TYPE memoryType, UINTN pageCount,
                EFI_PHYSICAL_ADDRESS *physicalAddressInOut);
void PageFree(EFI_PHYSICAL_ADDRESS physicalAddress);

UINT64 KernelMemoryAlloc(UINT64 *sizeInOut, UINT64 *virtualAddressInOut);
UINT64 KernelMemoryAllocAt(UINT64 *sizeInOut, UINT64 virtualAddress);
void KernelMemoryFree(UINT64 virtualAddress, UINT64 physicalAddress);
void GetKernelPhysicalRange(UINT64 *lowestOut, UINT64 *topOut);

// The kernel-range bounds, saved before a load that may fail and put back once its blocks
// are freed, so that a later load finds the range as it was.
struct KernelMemoryBounds {
  UINT64 virtualLow;
  UINT64 virtualTop;
  UINT64 physicalLow;
  UINT64 physicalTop;
};
KernelMemoryBounds KernelMemorySaveBounds();
void KernelMemoryRestoreBounds(const KernelMemoryBounds &bounds);
UINT64 GetKernelVirtualBase();
UINT64 GetKernelVirtualTop();

// Inspection of the live list (newest first), for leak checks and the memory map.
const PageAllocation *MemoryLiveList();
UINTN MemoryLiveCount();
