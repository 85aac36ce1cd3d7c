#include "firmware/memory.h"

#include "firmware/firmware_refs.h"
#include "firmware/physical.h"

namespace {

constinit PageAllocation *gLiveList = nullptr;
constinit PageAllocation *gFreeList = nullptr;
constinit PageAllocation *gBlockList = nullptr;
// Pool requests the firmware refused, so that a stage can tell "out of memory" from an
// absent value when its helpers answer both with null.
constinit UINTN gPoolFailures = 0;

constexpr UINT64 kNoAddress = 0xFFFFFFFFFFFFFFFFULL;
constinit UINT64 gKernelVirtualLow = kNoAddress;
constinit UINT64 gKernelVirtualTop = 0;
constinit UINT64 gKernelPhysicalLow = kNoAddress;
constinit UINT64 gKernelPhysicalTop = 0;

UINT64 PageBytes(UINT64 size) { return (size + EFI_PAGE_SIZE - 1) & ~static_cast<UINT64>(EFI_PAGE_SIZE - 1); }

// Sizes whose page count does not fit the firmware's UINTN (or whose rounding would wrap)
// cannot be had: refuse them instead of asking for a truncated count.
bool PageCountFits(UINT64 size) { return size <= static_cast<UINT64>(static_cast<UINTN>(-1)) * EFI_PAGE_SIZE; }

// Cuts a fresh 4096-byte pool block into records; slot 0 stands for the block itself.
bool RefillFreeList() {
  if (!gBS) return false;
  VOID *raw = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, kRecordBlockSize, &raw)) || !raw) return false;
  auto *slots = static_cast<PageAllocation *>(raw);
  slots[0] = PageAllocation{0, kRecordBlockSize, raw, gBlockList};
  gBlockList = &slots[0];
  for (UINTN i = 1; i < kRecordsPerBlock; ++i) {
    slots[i].next = gFreeList;
    gFreeList = &slots[i];
  }
  return true;
}

void RecordBlock(UINT64 physicalAddress, UINT64 size, VOID *poolPointer) {
  if (!gFreeList && !RefillFreeList()) return;  // the block stays unrecorded, the allocation stands
  PageAllocation *record = gFreeList;
  gFreeList = record->next;
  *record = PageAllocation{physicalAddress, size, poolPointer, gLiveList};
  gLiveList = record;
}

PageAllocation *FindRecord(const VOID *poolPointer, UINT64 physicalAddress) {
  for (PageAllocation *r = gLiveList; r; r = r->next)
    if (r->poolPointer == poolPointer && r->physicalAddress == physicalAddress) return r;
  return nullptr;
}

void RemoveRecord(const VOID *poolPointer, UINT64 physicalAddress) {
  for (PageAllocation **link = &gLiveList; *link; link = &(*link)->next) {
    PageAllocation *r = *link;
    if (r->poolPointer == poolPointer && r->physicalAddress == physicalAddress) {
      *link = r->next;
      r->next = gFreeList;
      gFreeList = r;
      return;
    }
  }
}

UINT64 Min64(UINT64 a, UINT64 b) { return a < b ? a : b; }
UINT64 Max64(UINT64 a, UINT64 b) { return a > b ? a : b; }

}  // namespace

VOID *PoolAlloc(UINTN size) {
  if (!gBS) return nullptr;
  VOID *pointer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, size, &pointer)) || !pointer) {
    ++gPoolFailures;
    return nullptr;
  }
  RecordBlock(0, size, pointer);
  return pointer;
}

UINTN PoolFailureCount() { return gPoolFailures; }

VOID PoolFree(VOID *pointer) {
  if (!pointer) return;
  if (gBS) gBS->FreePool(pointer);
  RemoveRecord(pointer, 0);
}

VOID *PageAlloc(EFI_ALLOCATE_TYPE allocationType, EFI_MEMORY_TYPE memoryType, UINTN pageCount,
                EFI_PHYSICAL_ADDRESS *physicalAddressInOut) {
  if (!gBS || !physicalAddressInOut) return nullptr;
  if (EFI_ERROR(gBS->AllocatePages(allocationType, memoryType, pageCount, physicalAddressInOut))) return nullptr;
  RecordBlock(*physicalAddressInOut, static_cast<UINT64>(pageCount) * EFI_PAGE_SIZE, nullptr);
  return PhysToPtr(*physicalAddressInOut);
}

VOID PageFree(EFI_PHYSICAL_ADDRESS physicalAddress) {
  PageAllocation *record = FindRecord(nullptr, physicalAddress);
  if (!record) return;
  if (gBS) gBS->FreePages(physicalAddress, static_cast<UINTN>(PageBytes(record->size) / EFI_PAGE_SIZE));
  RemoveRecord(nullptr, physicalAddress);
}

UINT64 KernelMemoryAlloc(UINT64 *sizeInOut, UINT64 *virtualAddressInOut) {
  if (!sizeInOut || !gBS || !PageCountFits(*sizeInOut)) return 0;
  const UINT64 bytes = PageBytes(*sizeInOut);
  UINT64 virtualAddress = 0;
  if (virtualAddressInOut && *virtualAddressInOut) {
    virtualAddress = *virtualAddressInOut;
  } else {
    if (gKernelVirtualLow == kNoAddress) return 0;  // the first kernel block must be placed explicitly
    virtualAddress = gKernelVirtualTop;
  }
  EFI_PHYSICAL_ADDRESS physical = KernelVirtualToPhysical(virtualAddress);
  if (!PageAlloc(AllocateAddress, EfiLoaderData, static_cast<UINTN>(bytes / EFI_PAGE_SIZE), &physical)) return 0;
  *sizeInOut = bytes;
  gKernelVirtualLow = Min64(gKernelVirtualLow, virtualAddress);
  gKernelVirtualTop = Max64(gKernelVirtualTop, virtualAddress + bytes);
  gKernelPhysicalLow = Min64(gKernelPhysicalLow, physical);
  gKernelPhysicalTop = Max64(gKernelPhysicalTop, physical + bytes);
  if (virtualAddressInOut) *virtualAddressInOut = virtualAddress;
  return physical;
}

UINT64 KernelMemoryAllocAt(UINT64 *sizeInOut, UINT64 virtualAddress) {
  if (!sizeInOut || !PageCountFits(*sizeInOut)) return 0;
  const UINT64 bytes = PageBytes(*sizeInOut);
  EFI_PHYSICAL_ADDRESS physical = KernelVirtualToPhysical(virtualAddress);
  if (!PageAlloc(AllocateAddress, EfiLoaderData, static_cast<UINTN>(bytes / EFI_PAGE_SIZE), &physical)) return 0;
  *sizeInOut = bytes;
  return physical;
}

VOID KernelMemoryFree(UINT64 virtualAddress, UINT64 physicalAddress) {
  PageAllocation *record = FindRecord(nullptr, physicalAddress);
  if (!record) return;
  const UINT64 size = record->size;
  // Only the topmost block can go: the kernel range must stay contiguous.
  if (virtualAddress + size == gKernelVirtualTop || physicalAddress + size == gKernelPhysicalTop) {
    gKernelVirtualTop -= size;
    gKernelPhysicalTop -= size;
    PageFree(physicalAddress);
  }
}

VOID GetKernelPhysicalRange(UINT64 *lowestOut, UINT64 *topOut) {
  if (lowestOut) *lowestOut = gKernelPhysicalLow;
  if (topOut) *topOut = gKernelPhysicalTop;
}

UINT64 GetKernelVirtualBase() { return gKernelVirtualLow; }
UINT64 GetKernelVirtualTop() { return gKernelVirtualTop; }

const PageAllocation *MemoryLiveList() { return gLiveList; }

UINTN MemoryLiveCount() {
  UINTN n = 0;
  for (const PageAllocation *r = gLiveList; r; r = r->next) ++n;
  return n;
}

VOID MemoryStateReset() {
  gLiveList = gFreeList = gBlockList = nullptr;
  gPoolFailures = 0;
  gKernelVirtualLow = gKernelPhysicalLow = kNoAddress;
  gKernelVirtualTop = gKernelPhysicalTop = 0;
}
