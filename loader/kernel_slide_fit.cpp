// The check of a random slide against the firmware's memory map. A random slide that puts
// the kernel above installed memory or on pages in use would make the exact-address page
// allocation fail and the boot with it, although the kernel fits unslid or with another
// slide. The choice is made once, before placement, from the segment commands; the value
// chosen is the one the slide reports afterwards, so the record and the boot mode follow.
#include "loader/kernel_slide_fit.h"

#include "state/boot_mode.h"
#include "state/kernel_slide.h"
#include "firmware/guards.h"
#include "firmware/memory.h"
#include "firmware/page_rounding.h"
#include "loader/macho_commands.h"
#include "firmware/memory_map.h"

namespace {

constexpr UINT32 kLargestSlideValue = 255;
constexpr UINT64 kPhysicalWindow = kKernelPhysicalMask + 1;

enum class Fit { Fits, DoesNotFit, Malformed };

struct FreeMemory {
  const EFI_MEMORY_DESCRIPTOR *map;
  UINTN mapSize;
  UINTN descriptorSize;
};

UINT64 DescriptorEnd(const EFI_MEMORY_DESCRIPTOR &d) {
  const UINT64 pages = d.NumberOfPages;
  if (pages > (~0ULL - d.PhysicalStart) / EFI_PAGE_SIZE) return ~0ULL;
  return d.PhysicalStart + pages * EFI_PAGE_SIZE;
}

// [start, end) lies in conventional memory, which may be split over adjacent descriptors.
bool RangeIsFree(const FreeMemory &memory, UINT64 start, UINT64 end) {
  UINT64 at = start;
  while (at < end) {
    bool advanced = false;
    for (UINTN i = 0; i < memory.mapSize / memory.descriptorSize; ++i) {
      const EFI_MEMORY_DESCRIPTOR &d = *MemoryDescriptorAt(memory.map, i, memory.descriptorSize);
      if (d.Type != EfiConventionalMemory || !MemoryDescriptorHolds(d, at)) continue;
      at = DescriptorEnd(d);
      advanced = true;
      break;
    }
    if (!advanced) return false;
  }
  return true;
}

// Every non-empty segment at its slid physical address, and the room above the highest.
Fit ImageFits(const FreeMemory &memory, const UINT8 *commands, UINT32 commandBytes, UINT32 commandCount, UINT64 slide) {
  UINT64 highVirtual = 0;
  bool anySegment = false;
  MachOCommandWalk walk = MachOWalkStart(commands, commandBytes, commandCount);
  for (;;) {
    const MachOStep step = MachOWalkNext(&walk);
    if (step == MachOStep::Malformed) return Fit::Malformed;
    if (step == MachOStep::End) break;
    if (walk.cmd != LC_SEGMENT_64) continue;
    if (walk.cmdsize < sizeof(MachOSegmentCommand64)) return Fit::Malformed;
    const MachOSegmentCommand64 segment = ReadRecord<MachOSegmentCommand64>(MachOWalkCommand(walk));
    if (segment.vmsize == 0) continue;
    if (segment.vmsize > kPhysicalWindow) return Fit::Malformed;
    const UINT64 virtualAddress = segment.vmaddr + slide;
    const UINT64 size = PageRoundUp(segment.vmsize);
    const UINT64 physical = KernelVirtualToPhysical(virtualAddress);
    if (virtualAddress == 0 || size > ~virtualAddress || size > kPhysicalWindow - physical) return Fit::DoesNotFit;
    if (!RangeIsFree(memory, physical, physical + size)) return Fit::DoesNotFit;
    if (!anySegment || virtualAddress + size > highVirtual) highVirtual = virtualAddress + size;
    anySegment = true;
  }
  if (!anySegment) return Fit::Fits;
  const UINT64 top = KernelVirtualToPhysical(highVirtual);
  if (kRoomAboveSlidKernel > kPhysicalWindow - top) return Fit::DoesNotFit;
  return RangeIsFree(memory, top, top + kRoomAboveSlidKernel) ? Fit::Fits : Fit::DoesNotFit;
}

}  // namespace

void FitRandomSlide(const UINT8 *commands, UINT32 commandBytes, UINT32 commandCount) {
  if (!BootModeTest(BOOT_MODE_SLIDE) || !KernelSlideIsRandom()) return;
  EFI_MEMORY_DESCRIPTOR *rawMap = nullptr;
  UINTN mapSize = 0, mapKey = 0, descriptorSize = 0;
  UINT32 descriptorVersion = 0;
  if (EFI_ERROR(GetMemoryMapWithRetry(&rawMap, &mapSize, &mapKey, &descriptorSize, &descriptorVersion))) return;
  PoolPtr<EFI_MEMORY_DESCRIPTOR> map(rawMap);
  if (descriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) return;
  const FreeMemory memory{map.Get(), mapSize, descriptorSize};

  const Fit current = ImageFits(memory, commands, commandBytes, commandCount, GetSlideOffset());
  if (current != Fit::DoesNotFit) return;

  // A fresh draw among the values that fit keeps the slide random; a draw that only retries
  // until a fitting value comes up would never end when the generator repeats itself.
  bool fits[kLargestSlideValue + 1] = {};
  UINT32 fitting = 0;
  for (UINT32 value = 1; value <= kLargestSlideValue; ++value) {
    fits[value] = ImageFits(memory, commands, commandBytes, commandCount, SlideOffset(value)) == Fit::Fits;
    fitting += fits[value];
  }
  if (fitting == 0) {
    SetKernelSlide(false, 0);
    return;
  }
  UINT32 pick = SlideRandomByte() % fitting;
  for (UINT32 value = 1; value <= kLargestSlideValue; ++value) {
    if (!fits[value]) continue;
    if (pick-- == 0) {
      RedrawKernelSlide(value);
      return;
    }
  }
}
