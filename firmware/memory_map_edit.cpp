// Counting, filtering, ordering and cutting a memory map in place. These run after boot
// services are gone: no allocation, only the buffer the map is in.
#include "firmware/page_rounding.h"
#include "firmware/text.h"
#include "firmware/memory_map.h"

namespace {

// Also rules out a descriptor size of zero, so the divisions by it further down are only reached
// with a valid divisor.
bool Usable(const EFI_MEMORY_DESCRIPTOR *map, UINTN descriptorSize) {
  return map && descriptorSize >= sizeof(EFI_MEMORY_DESCRIPTOR);
}

// Descriptor `from` goes to slot `to` (below it); the ones in between move up one slot.
// The scratch piece is small and fixed, so any descriptor size works.
void MoveDown(UINT8 *base, UINTN from, UINTN to, UINTN descriptorSize) {
  UINT8 scratch[64];
  // Each pass rotates one vertical strip of the slots: a 100-byte descriptor takes two, of 64 and
  // then 36 bytes.
  for (UINTN offset = 0; offset < descriptorSize; offset += sizeof scratch) {
    const UINTN n = descriptorSize - offset < sizeof scratch ? descriptorSize - offset : sizeof scratch;
    MemCopy(scratch, base + from * descriptorSize + offset, n);
    // Runs from the high slot downwards so that each strip is read before it is overwritten; the
    // scratch copy stands in for the first one lost.
    for (UINTN k = from; k > to; --k)
      MemCopy(base + k * descriptorSize + offset, base + (k - 1) * descriptorSize + offset, n);
    MemCopy(base + to * descriptorSize + offset, scratch, n);
  }
}

// Writes at the current end without a capacity check; the caller must have made sure that one more
// descriptor fits.
EFI_MEMORY_DESCRIPTOR *AppendCopy(EFI_MEMORY_DESCRIPTOR *map, UINTN *mapSize, UINTN descriptorSize,
                                  const EFI_MEMORY_DESCRIPTOR *source) {
  auto *piece = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<UINT8 *>(map) + *mapSize);
  MemCopy(piece, source, descriptorSize);
  *mapSize += descriptorSize;
  return piece;
}

}  // namespace

UINTN CountRuntimePages(const EFI_MEMORY_DESCRIPTOR *map, UINTN mapSize, UINTN descriptorSize, UINT64 *pagesOut) {
  UINT64 pages = 0;
  UINTN count = 0;
  if (Usable(map, descriptorSize)) {
    for (UINTN i = 0; i < mapSize / descriptorSize; ++i) {
      const EFI_MEMORY_DESCRIPTOR *d = MemoryDescriptorAt(map, i, descriptorSize);
      if (!(d->Attribute & EFI_MEMORY_RUNTIME)) continue;
      pages += d->NumberOfPages;
      ++count;
    }
  }
  if (pagesOut) *pagesOut = pages;
  return count;
}

EFI_STATUS KeepRuntimeDescriptors(EFI_MEMORY_DESCRIPTOR *map, UINTN *mapSize, UINTN descriptorSize) {
  if (!mapSize || !Usable(map, descriptorSize)) return EFI_SUCCESS;
  UINTN kept = 0;
  for (UINTN i = 0; i < *mapSize / descriptorSize; ++i) {
    const EFI_MEMORY_DESCRIPTOR *d = MemoryDescriptorAt(map, i, descriptorSize);
    if (!(d->Attribute & EFI_MEMORY_RUNTIME) || d->Type == EfiReservedMemoryType) continue;
    // kept never passes i, so a copy lands only on a slot that has already been examined.
    if (kept != i) MemCopy(MemoryDescriptorAt(map, kept, descriptorSize), d, sizeof(EFI_MEMORY_DESCRIPTOR));
    ++kept;
  }
  *mapSize = kept * descriptorSize;
  return EFI_SUCCESS;
}

void SortMemoryMap(EFI_MEMORY_DESCRIPTOR *map, UINTN mapSize, UINTN descriptorSize) {
  if (!Usable(map, descriptorSize)) return;
  const UINTN count = mapSize / descriptorSize;
  for (UINTN i = 1; i < count; ++i) {
    const UINT64 start = MemoryDescriptorAt(map, i, descriptorSize)->PhysicalStart;
    // Slots below i are already sorted. Stepping past equal starts keeps the sort stable: with
    // starts 1, 3, 3, 2 the last one stops at slot 1 and both 3s move up in order.
    UINTN to = 0;
    while (to < i && MemoryDescriptorAt(map, to, descriptorSize)->PhysicalStart <= start) ++to;
    if (to < i) MoveDown(reinterpret_cast<UINT8 *>(map), i, to, descriptorSize);
  }
}

EFI_STATUS CarveMemoryDescriptor(EFI_MEMORY_DESCRIPTOR *map, UINTN *mapSize, UINTN mapCapacity, UINTN descriptorSize,
                                 EFI_MEMORY_DESCRIPTOR **descriptorOut, UINT64 physicalStart, UINT64 pageCount) {
  // Success here, as when no descriptor matches, leaves *descriptorOut untouched, so a caller that
  // must tell the cases apart has to preset it.
  if (!mapSize || !Usable(map, descriptorSize)) return EFI_SUCCESS;
  EFI_MEMORY_DESCRIPTOR *d = nullptr;
  for (UINTN i = 0; i < *mapSize / descriptorSize && !d; ++i)
    if (MemoryDescriptorHolds(*MemoryDescriptorAt(map, i, descriptorSize), physicalStart))
      d = MemoryDescriptorAt(map, i, descriptorSize);
  if (!d) return EFI_SUCCESS;

  // Counted before anything changes, so a cut that does not fit leaves the map whole.
  const UINT64 head = PagesForBytes(physicalStart - d->PhysicalStart);
  // Cutting 4 pages at 0x14000 from 16 pages at 0x10000 gives head 4 and, as 12 > 4, a tail: two
  // pieces. The result is 4 pages at 0x10000, 4 at 0x14000 and 8 at 0x18000.
  const UINTN pieces = (head ? 1 : 0) + (d->NumberOfPages - head > pageCount ? 1 : 0);
  // The first test keeps the unsigned subtraction from wrapping.
  if (*mapSize > mapCapacity || (mapCapacity - *mapSize) / descriptorSize < pieces) return EFI_BUFFER_TOO_SMALL;

  if (head) {
    AppendCopy(map, mapSize, descriptorSize, d)->NumberOfPages = head;
    d->PhysicalStart += head * EFI_PAGE_SIZE;
    d->NumberOfPages -= head;
    // A zero virtual start counts as unassigned and stays zero.
    if (d->VirtualStart) d->VirtualStart += head * EFI_PAGE_SIZE;
  }
  // d now begins at the cut. A range reaching past its end gets no tail, and d keeps its shorter
  // page count.
  if (d->NumberOfPages > pageCount) {
    EFI_MEMORY_DESCRIPTOR *tail = AppendCopy(map, mapSize, descriptorSize, d);
    tail->NumberOfPages = d->NumberOfPages - pageCount;
    tail->PhysicalStart = d->PhysicalStart + pageCount * EFI_PAGE_SIZE;
    if (tail->VirtualStart) tail->VirtualStart += pageCount * EFI_PAGE_SIZE;
    d->NumberOfPages = pageCount;
  }
  // The appended pieces are out of address order, and a later sort may put another descriptor
  // where this pointer points.
  if (descriptorOut) *descriptorOut = d;
  return EFI_SUCCESS;
}
