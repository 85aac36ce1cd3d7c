#include "firmware/memory.h"

#include "firmware/firmware_refs.h"
#include "arch/image_state.h"
#include "firmware/page_rounding.h"
#include "firmware/physical.h"

namespace {

IMAGE_STATE constinit PageAllocation *gLiveList = nullptr;
IMAGE_STATE constinit PageAllocation *gFreeList = nullptr;
IMAGE_STATE constinit PageAllocation *gBlockList = nullptr;
// Pool requests the firmware refused, so that a stage can tell "out of memory" from an
// absent value when its helpers answer both with null.
IMAGE_STATE constinit UINTN gPoolFailures = 0;

constexpr UINT64 kNoAddress = 0xFFFFFFFFFFFFFFFFULL;
IMAGE_STATE constinit UINT64 gKernelVirtualLow = kNoAddress;
IMAGE_STATE constinit UINT64 gKernelVirtualTop = 0;
IMAGE_STATE constinit UINT64 gKernelPhysicalLow = kNoAddress;
IMAGE_STATE constinit UINT64 gKernelPhysicalTop = 0;

// Sizes whose page count does not fit the firmware's UINTN (or whose rounding would wrap)
// cannot be had: refuse them instead of asking for a truncated count.
bool PageCountFits(UINT64 size) { return size <= static_cast<UINT64>(static_cast<UINTN>(-1)) * EFI_PAGE_SIZE; }

// An index over the live list keeps lookups and removals constant-time on average however
// many blocks are live (a parse of a large file holds one per distinct text). Each live
// record has one node: it chains the record into its hash bucket, newest first, and holds
// the link that points at the record, so the record can be unlinked without a walk.
struct IndexNode {
  PageAllocation *record;
  PageAllocation **link;  // &gLiveList or the previous record's next
  IndexNode *chain;
};

IMAGE_STATE constinit IndexNode *gFreeNodes = nullptr;

// Cuts a fresh 4096-byte pool block into records; slot 0 stands for the block itself. The
// index nodes of the block's records follow the records in the same firmware block.
bool RefillFreeList() {
  if (!gBS) return false;
  void *raw = nullptr;
  const UINTN bytes = kRecordBlockSize + kRecordsPerBlock * sizeof(IndexNode);
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, bytes, &raw)) || !raw) return false;
  auto *nodes = reinterpret_cast<IndexNode *>(static_cast<UINT8 *>(raw) + kRecordBlockSize);
  for (UINTN i = 1; i < kRecordsPerBlock; ++i) {
    nodes[i].chain = gFreeNodes;
    gFreeNodes = &nodes[i];
  }
  auto *slots = static_cast<PageAllocation *>(raw);
  slots[0] = PageAllocation{0, kRecordBlockSize, raw, gBlockList};
  gBlockList = &slots[0];
  for (UINTN i = 1; i < kRecordsPerBlock; ++i) {
    slots[i].next = gFreeList;
    gFreeList = &slots[i];
  }
  return true;
}

constexpr UINTN kInitialBuckets = 1024;
IMAGE_STATE constinit IndexNode *gInitialBuckets[kInitialBuckets] = {};
IMAGE_STATE constinit IndexNode **gBuckets = gInitialBuckets;
IMAGE_STATE constinit UINTN gBucketCount = kInitialBuckets;
IMAGE_STATE constinit UINTN gLiveCount = 0;

UINTN BucketOf(const void *poolPointer, UINT64 physicalAddress, UINTN bucketCount) {
  UINT64 h = reinterpret_cast<UINTN>(poolPointer) ^ (physicalAddress * 0x9E3779B97F4A7C15ULL);
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 29;
  return static_cast<UINTN>(h) & (bucketCount - 1);
}

IndexNode *&BucketHead(const PageAllocation *r) {
  return gBuckets[BucketOf(r->poolPointer, r->physicalAddress, gBucketCount)];
}

IndexNode *NodeOf(const PageAllocation *record) {
  for (IndexNode *n = BucketHead(record); n; n = n->chain)
    if (n->record == record) return n;
  return nullptr;  // not reached: every live record is indexed
}

// Doubles the bucket table when chains grow long. A refused table only makes chains longer.
void GrowBuckets() {
  if (!gBS || gLiveCount <= gBucketCount) return;
  const UINTN count = gBucketCount * 2;
  void *raw = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, count * sizeof(IndexNode *), &raw)) || !raw) return;
  auto **buckets = static_cast<IndexNode **>(raw);
  for (UINTN i = 0; i < count; ++i) buckets[i] = nullptr;
  // Each old chain splits into two new ones; keeping the old order keeps the newest first.
  IndexNode **tails[2];
  for (UINTN i = 0; i < gBucketCount; ++i) {
    tails[0] = &buckets[i];
    tails[1] = &buckets[i + gBucketCount];
    for (IndexNode *n = gBuckets[i]; n;) {
      IndexNode *following = n->chain;
      const UINTN target = BucketOf(n->record->poolPointer, n->record->physicalAddress, count);
      IndexNode ***tail = &tails[target == i ? 0 : 1];
      n->chain = nullptr;
      **tail = n;
      *tail = &n->chain;
      n = following;
    }
  }
  if (gBuckets != gInitialBuckets) gBS->FreePool(gBuckets);
  gBuckets = buckets;
  gBucketCount = count;
}

void RecordBlock(UINT64 physicalAddress, UINT64 size, void *poolPointer) {
  if (!gFreeList && !RefillFreeList()) return;  // the block stays unrecorded, the allocation stands
  PageAllocation *record = gFreeList;
  gFreeList = record->next;
  IndexNode *node = gFreeNodes;
  gFreeNodes = node->chain;
  *record = PageAllocation{physicalAddress, size, poolPointer, gLiveList};
  if (gLiveList) NodeOf(gLiveList)->link = &record->next;
  gLiveList = record;
  IndexNode *&head = BucketHead(record);
  *node = IndexNode{record, &gLiveList, head};
  head = node;
  ++gLiveCount;
  GrowBuckets();
}

// The newest live record of the block, as a walk of the live list from its head would find it.
IndexNode *FindNode(const void *poolPointer, UINT64 physicalAddress) {
  for (IndexNode *n = gBuckets[BucketOf(poolPointer, physicalAddress, gBucketCount)]; n; n = n->chain)
    if (n->record->poolPointer == poolPointer && n->record->physicalAddress == physicalAddress) return n;
  return nullptr;
}

PageAllocation *FindRecord(const void *poolPointer, UINT64 physicalAddress) {
  IndexNode *node = FindNode(poolPointer, physicalAddress);
  return node ? node->record : nullptr;
}

void RemoveRecord(const void *poolPointer, UINT64 physicalAddress) {
  IndexNode *node = FindNode(poolPointer, physicalAddress);
  if (!node) return;
  PageAllocation *r = node->record;
  *node->link = r->next;
  if (r->next) NodeOf(r->next)->link = node->link;
  IndexNode **chainLink = &BucketHead(r);
  while (*chainLink != node) chainLink = &(*chainLink)->chain;
  *chainLink = node->chain;
  node->chain = gFreeNodes;
  gFreeNodes = node;
  r->next = gFreeList;
  gFreeList = r;
  --gLiveCount;
}

UINT64 Min64(UINT64 a, UINT64 b) { return a < b ? a : b; }
UINT64 Max64(UINT64 a, UINT64 b) { return a > b ? a : b; }

}  // namespace

void *PoolAlloc(UINTN size) {
  if (!gBS) return nullptr;
  void *pointer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, size, &pointer)) || !pointer) {
    ++gPoolFailures;
    return nullptr;
  }
  RecordBlock(0, size, pointer);
  return pointer;
}

UINTN PoolFailureCount() { return gPoolFailures; }

void PoolFree(void *pointer) {
  if (!pointer) return;
  if (gBS) gBS->FreePool(pointer);
  RemoveRecord(pointer, 0);
}

void *PageAlloc(EFI_ALLOCATE_TYPE allocationType, EFI_MEMORY_TYPE memoryType, UINTN pageCount,
                EFI_PHYSICAL_ADDRESS *physicalAddressInOut) {
  if (!gBS || !physicalAddressInOut) return nullptr;
  if (EFI_ERROR(gBS->AllocatePages(allocationType, memoryType, pageCount, physicalAddressInOut))) return nullptr;
  RecordBlock(*physicalAddressInOut, static_cast<UINT64>(pageCount) * EFI_PAGE_SIZE, nullptr);
  return PhysToPtr(*physicalAddressInOut);
}

void PageFree(EFI_PHYSICAL_ADDRESS physicalAddress) {
  PageAllocation *record = FindRecord(nullptr, physicalAddress);
  if (!record) return;
  if (gBS) gBS->FreePages(physicalAddress, static_cast<UINTN>(PageRoundUp(record->size) / EFI_PAGE_SIZE));
  RemoveRecord(nullptr, physicalAddress);
}

UINT64 KernelMemoryAlloc(UINT64 *sizeInOut, UINT64 *virtualAddressInOut) {
  if (!sizeInOut || !gBS || !PageCountFits(*sizeInOut)) return 0;
  const UINT64 bytes = PageRoundUp(*sizeInOut);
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
  const UINT64 bytes = PageRoundUp(*sizeInOut);
  EFI_PHYSICAL_ADDRESS physical = KernelVirtualToPhysical(virtualAddress);
  if (!PageAlloc(AllocateAddress, EfiLoaderData, static_cast<UINTN>(bytes / EFI_PAGE_SIZE), &physical)) return 0;
  *sizeInOut = bytes;
  return physical;
}

void KernelMemoryFree(UINT64 virtualAddress, UINT64 physicalAddress) {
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

void GetKernelPhysicalRange(UINT64 *lowestOut, UINT64 *topOut) {
  if (lowestOut) *lowestOut = gKernelPhysicalLow;
  if (topOut) *topOut = gKernelPhysicalTop;
}

KernelMemoryBounds KernelMemorySaveBounds() {
  return KernelMemoryBounds{gKernelVirtualLow, gKernelVirtualTop, gKernelPhysicalLow, gKernelPhysicalTop};
}

void KernelMemoryRestoreBounds(const KernelMemoryBounds &bounds) {
  gKernelVirtualLow = bounds.virtualLow;
  gKernelVirtualTop = bounds.virtualTop;
  gKernelPhysicalLow = bounds.physicalLow;
  gKernelPhysicalTop = bounds.physicalTop;
}

UINT64 GetKernelVirtualBase() { return gKernelVirtualLow; }
UINT64 GetKernelVirtualTop() { return gKernelVirtualTop; }

const PageAllocation *MemoryLiveList() { return gLiveList; }

UINTN MemoryLiveCount() { return gLiveCount; }
