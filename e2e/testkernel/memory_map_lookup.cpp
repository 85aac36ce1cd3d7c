/*
 * Decides whether a byte range is wholly described by memory map descriptors of one type. The
 * map's shape is checked first; then a mark that begins at the range's start is pushed forward by
 * matching descriptors that reach across it, until it gets to the end or a whole pass leaves it
 * where it was.
 */
#include "e2e/testkernel/memory_map_lookup.h"

#include "e2e/testkernel/efi64.h"
#include "e2e/testkernel/memory.h"

namespace {

constexpr uint64_t kPageShift = 12;

bool MapReadable(const BootArgs &args) {
  const uint32_t size = args.memoryMapSize, step = args.memoryMapDescriptorSize;
  // The size test comes before the remainder, so a step of 0 never reaches the division here or in
  // MemoryMapCovers.
  return args.memoryMapAddress && step >= sizeof(EfiMemoryDescriptor) && size % step == 0 &&
         Mapped(args.memoryMapAddress, size);
}

}  // namespace

bool MemoryMapCovers(const BootArgs &args, uint64_t start, uint64_t length, uint32_t type) {
  if (!MapReadable(args)) return false;
  const uint64_t end = start + length;
  if (end < start) return false;
  const uint32_t count = args.memoryMapSize / args.memoryMapDescriptorSize;
  // The map need not be sorted: pass over it until the covered part stops growing.
  uint64_t covered = start;
  for (bool grew = true; covered < end && grew;) {
    grew = false;
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t at = args.memoryMapAddress + static_cast<uint64_t>(i) * args.memoryMapDescriptorSize;
      const EfiMemoryDescriptor &d = *At<const EfiMemoryDescriptor>(at);
      // A page count with a bit set at 52 or above would lose it in the shift by 12 below, so such
      // a descriptor is passed over.
      if (d.type != type || d.numberOfPages >> (64 - kPageShift)) continue;
      const uint64_t descriptorEnd = d.physicalStart + (d.numberOfPages << kPageShift);
      // With covered at 0x3000, a descriptor [0x2000, 0x5000) moves it to 0x5000; one that starts
      // at 0x4000 has to wait for a later pass, once the gap before it is filled.
      if (descriptorEnd < d.physicalStart || d.physicalStart > covered || descriptorEnd <= covered) continue;
      covered = descriptorEnd;
      grew = true;
    }
  }
  return covered >= end;
}
