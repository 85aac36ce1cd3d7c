// Producing a packed image straight into the kernel memory of its segments. The image is
// one run of bytes by file offset; segments that sit at one distance from their file
// offsets (the largest one and those beside it) can take their bytes where that run lands,
// with pages taken for a while between them for the rest of the run. Anything that does not
// fit that shape, or memory that is not free, falls back to a pool copy of the image.
#include "firmware/memory.h"
#include "firmware/page_rounding.h"
#include "firmware/physical.h"
#include "loader/macho_load_state.h"

namespace {

struct Segment {
  UINT32 commandOffset;
  UINT64 virtualAddress;
  UINT64 physical;
  UINT64 fileOffset;
  UINT64 fromFile;
  UINT64 bytes;  // the pages it takes
  bool inPlace;
};

bool Overlaps(UINT64 aStart, UINT64 aEnd, UINT64 bStart, UINT64 bEnd) { return aStart < bEnd && bStart < aEnd; }

// The segments with memory, as placement will see them; false when there are too many or
// one is malformed (placement then reports it from the pool copy).
bool CollectSegments(const MachOLoadState &load, UINT64 imageSize, Segment (&segments)[kMachOInPlaceMaxSegments],
                     UINT32 *countOut) {
  UINT32 count = 0;
  MachOCommandWalk walk = MachOWalkStart(load.commands, load.headerSize - sizeof(MachOHeader64), load.commandCount);
  for (;;) {
    const MachOStep step = MachOWalkNext(&walk);
    if (step == MachOStep::End) break;
    if (step == MachOStep::Malformed) return false;
    if (walk.cmd != LC_SEGMENT_64) continue;
    if (walk.cmdsize < sizeof(MachOSegmentCommand64)) return false;
    const MachOSegmentCommand64 command = ReadRecord<MachOSegmentCommand64>(MachOWalkCommand(walk));
    if (command.vmsize == 0) continue;
    if (count == kMachOInPlaceMaxSegments || command.vmsize > kKernelPhysicalMask) return false;
    Segment &s = segments[count++];
    s.commandOffset = walk.offset;
    s.virtualAddress = command.vmaddr + load.slide;
    s.physical = KernelVirtualToPhysical(s.virtualAddress);
    s.fileOffset = command.fileoff;
    s.fromFile = command.filesize < command.vmsize ? command.filesize : command.vmsize;
    s.bytes = PageRoundUp(command.vmsize);
    s.inPlace = false;
    if (s.physical % EFI_PAGE_SIZE || (s.fromFile && !RangeFits(s.fileOffset, s.fromFile, imageSize))) return false;
  }
  *countOut = count;
  return count != 0;
}

// Chooses the segments that take their bytes in place and returns the physical address of
// image byte 0, or 0 when the layout does not allow it.
UINT64 PlanInPlace(Segment (&segments)[kMachOInPlaceMaxSegments], UINT32 count, UINT64 imageSize) {
  const Segment *largest = &segments[0];
  for (UINT32 i = 1; i < count; ++i)
    if (segments[i].fromFile > largest->fromFile) largest = &segments[i];
  if (largest->fromFile == 0 || largest->fileOffset > largest->physical) return 0;
  const UINT64 base = largest->physical - largest->fileOffset;
  if (base == 0 || base % EFI_PAGE_SIZE || imageSize > kKernelPhysicalMask + 1 - base) return 0;
  const UINT64 spanEnd = base + PageRoundUp(imageSize);
  for (UINT32 i = 0; i < count; ++i) {
    Segment &s = segments[i];
    s.inPlace = s.fromFile && s.fileOffset <= s.physical && s.physical - s.fileOffset == base;
  }
  for (UINT32 i = 0; i < count; ++i) {
    const Segment &s = segments[i];
    for (UINT32 j = 0; j < count; ++j) {
      if (i == j) continue;
      const Segment &o = segments[j];
      if (s.inPlace) {
        // Placement clears the end of a segment past its file bytes: no other segment's
        // file bytes may lie there, as they would be gone before they are copied.
        if (o.fromFile &&
            Overlaps(s.fileOffset + s.fromFile, s.fileOffset + s.bytes, o.fileOffset, o.fileOffset + o.fromFile))
          return 0;
        if (o.inPlace && Overlaps(s.physical, s.physical + s.bytes, o.physical, o.physical + o.bytes)) return 0;
      } else if (o.inPlace && Overlaps(s.physical, s.physical + s.bytes, o.physical, o.physical + o.bytes)) {
        return 0;
      }
    }
    // A copied segment's pages must not be among those the image lands in for a while.
    if (!s.inPlace && Overlaps(s.physical, s.physical + s.bytes, base, spanEnd)) return 0;
  }
  return base;
}

void UndoInPlace(MachOInPlace *inPlace, const KernelMemoryBounds &bounds) {
  MachOReleaseInPlace(inPlace, true);
  KernelMemoryRestoreBounds(bounds);
  *inPlace = {};
}

// Takes the kernel memory of the in-place segments, as placement would, and the pages of
// the image's run that none of them covers.
bool TakeInPlaceMemory(const Segment (&segments)[kMachOInPlaceMaxSegments], UINT32 count, UINT64 base, UINT64 imageSize,
                       const KernelMemoryBounds &bounds, MachOInPlace *inPlace) {
  for (UINT32 i = 0; i < count; ++i) {
    const Segment &s = segments[i];
    if (!s.inPlace) continue;
    UINT64 size = s.bytes, virtualAddress = s.virtualAddress;
    const UINT64 physical = KernelMemoryAlloc(&size, &virtualAddress);
    if (!physical) {
      UndoInPlace(inPlace, bounds);
      return false;
    }
    inPlace->commandOffset[inPlace->count] = s.commandOffset;
    inPlace->physical[inPlace->count] = physical;
    inPlace->reached[inPlace->count] = false;
    ++inPlace->count;
  }
  // The gaps, in address order: the in-place segments do not overlap one another.
  const UINT64 spanEnd = base + PageRoundUp(imageSize);
  UINT64 cursor = base;
  for (;;) {
    const Segment *next = nullptr;
    for (UINT32 i = 0; i < count; ++i) {
      const Segment &s = segments[i];
      if (s.inPlace && s.physical + s.bytes > cursor && (!next || s.physical < next->physical)) next = &s;
    }
    const UINT64 gapEnd = next && next->physical < spanEnd ? next->physical : spanEnd;
    if (gapEnd > cursor) {
      EFI_PHYSICAL_ADDRESS at = cursor;
      if (!PageAlloc(AllocateAddress, EfiLoaderData, static_cast<UINTN>((gapEnd - cursor) / EFI_PAGE_SIZE), &at)) {
        UndoInPlace(inPlace, bounds);
        return false;
      }
      inPlace->gapPhysical[inPlace->gapCount++] = at;
    }
    if (!next || next->physical + next->bytes >= spanEnd) break;
    cursor = next->physical + next->bytes;
  }
  return true;
}

}  // namespace

void MachOReleaseInPlace(MachOInPlace *inPlace, bool unreachedToo) {
  for (UINT32 i = 0; i < inPlace->gapCount; ++i) PageFree(inPlace->gapPhysical[i]);
  inPlace->gapCount = 0;
  if (!unreachedToo) return;
  for (UINT32 i = 0; i < inPlace->count; ++i)
    if (!inPlace->reached[i]) PageFree(inPlace->physical[i]);
}

EFI_STATUS MachOProduceImage(MachOLoadState *load, const MachOImageProducer &producer, MachOInPlace *inPlace,
                             UINT8 **pooledOut) {
  *inPlace = {};
  *pooledOut = nullptr;
  Segment segments[kMachOInPlaceMaxSegments];
  UINT32 count = 0;
  const UINT64 base = CollectSegments(*load, producer.imageSize, segments, &count)
                          ? PlanInPlace(segments, count, producer.imageSize)
                          : 0;
  const KernelMemoryBounds bounds = KernelMemorySaveBounds();
  if (base && TakeInPlaceMemory(segments, count, base, producer.imageSize, bounds, inPlace)) {
    UINT8 *image = static_cast<UINT8 *>(PhysToPtr(base));
    const EFI_STATUS status = producer.produce(producer.context, image);
    if (EFI_ERROR(status)) {
      UndoInPlace(inPlace, bounds);
      return status;
    }
    load->image = image;
    load->inPlace = inPlace;
    return EFI_SUCCESS;
  }
  UINT8 *pooled = static_cast<UINT8 *>(PoolAlloc(producer.imageSize ? producer.imageSize : 1));
  if (!pooled) return EFI_OUT_OF_RESOURCES;
  const EFI_STATUS status = producer.produce(producer.context, pooled);
  if (EFI_ERROR(status)) {
    PoolFree(pooled);
    return status;
  }
  *pooledOut = pooled;
  load->image = pooled;
  return EFI_SUCCESS;
}
