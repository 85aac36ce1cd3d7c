/*
 * Prints every descriptor of the memory map, gathers facts about their order in the same pass, and
 * gives its verdicts after a summary line. The map's size, step and mapping are checked first,
 * because the loop reads descriptors straight from memory on the strength of them. Runtime
 * descriptors are also compared, one by one, with the runtime area that the boot arguments give.
 * Faults found in the loop do not end it, so the listing stays complete.
 */
#include "e2e/testkernel/reports.h"

#include "e2e/testkernel/checks.h"
#include "e2e/testkernel/debug_console.h"
#include "e2e/testkernel/efi64.h"
#include "e2e/testkernel/memory.h"

namespace {

constexpr uint64_t kPageSize = 4096;
// Keeps the low 30 bits of a virtual address: 0xFFFFFF8012345000 gives 0x12345000.
constexpr uint64_t kPhysicalMask = 0x3FFFFFFF;

// What the pass over the map finds out; sorted starts as true and overlaps as false, and a single
// descriptor can flip either for good.
struct MapFacts {
  uint32_t count;
  uint32_t runtime;
  bool sorted;
  bool overlaps;
};

// Steps by the descriptor size the record gives, which may be larger than the structure; plain
// array indexing would then land inside the wrong descriptor.
const EfiMemoryDescriptor &Descriptor(const BootArgs &args, uint32_t index) {
  return *At<const EfiMemoryDescriptor>(args.memoryMapAddress +
                                        static_cast<uint64_t>(index) * args.memoryMapDescriptorSize);
}

void ReportDescriptor(uint32_t index, const EfiMemoryDescriptor &d) {
  LineBegin("mmap ");
  PutDecimal(index);
  PutField("type");
  PutDecimal(d.type);
  PutField("physical");
  PutHex0x(d.physicalStart);
  PutField("virtual");
  PutHex0x(d.virtualStart);
  PutField("pages");
  PutHex0x(d.numberOfPages);
  PutField("attribute");
  PutHex0x(d.attribute);
  LineEnd();
}

// A runtime region's slot lies in the runtime area [RV, RV + pages); code and data were
// moved there, so their physical start is the slot's low 30 bits.
void CheckRuntimeDescriptor(const BootArgs &args, uint32_t index, const EfiMemoryDescriptor &d) {
  const uint64_t areaStart = args.runtimeVirtualPageStart * kPageSize;
  const uint64_t areaEnd = areaStart + static_cast<uint64_t>(args.runtimePageCount) * kPageSize;
  const uint64_t end = d.virtualStart + d.numberOfPages * kPageSize;
  // Other types with the runtime attribute need a slot in the area too, but their physical start
  // is not tied to it.
  const bool moved = d.type == kEfiMemoryRuntimeServicesCode || d.type == kEfiMemoryRuntimeServicesData;
  const char *wrong = nullptr;
  // The tests run from the most basic to the most specific, and only the first that fails is
  // named. An end below its start means that the sum wrapped.
  if (d.virtualStart < kKernelWindow)
    wrong = "has no kernel virtual address";
  else if (d.virtualStart < areaStart || end > areaEnd || end < d.virtualStart)
    wrong = "lies outside the runtime area";
  else if (moved && d.physicalStart != (d.virtualStart & kPhysicalMask))
    wrong = "was not moved to its slot";
  if (!wrong) return;
  FailBegin("mmap: runtime descriptor ");
  PutDecimal(index);
  PutText(" ");
  PutText(wrong);
  LineEnd();
}

}  // namespace

void ReportMemoryMap(const BootArgs &args) {
  const uint32_t size = args.memoryMapSize, step = args.memoryMapDescriptorSize;
  if (!Check(args.memoryMapAddress && size, "mmap: the record names no memory map")) return;
  // A step of 0 fails the first comparison, before it could be used as a divisor. A multiple of 8
  // keeps the 64-bit fields of successive descriptors equally aligned.
  if (!Check(step >= sizeof(EfiMemoryDescriptor) && step % 8 == 0 && size % step == 0,
             "mmap: the descriptor size does not fit the map"))
    return;
  if (!Check(Mapped(args.memoryMapAddress, size), "mmap: the map lies outside mapped memory")) return;

  MapFacts facts = {size / step, 0, true, false};
  uint64_t previousStart = 0, furthestEnd = 0;
  for (uint32_t i = 0; i < facts.count; ++i) {
    const EfiMemoryDescriptor &d = Descriptor(args, i);
    ReportDescriptor(i, d);
    if (i && d.physicalStart < previousStart) facts.sorted = false;
    // Compared with the furthest end so far, not just the previous one: after [0x1000, 0x9000) and
    // [0x2000, 0x3000), a descriptor at 0x4000 clears the second but still lies in the first. A
    // descriptor that breaks the order is left to the sorted flag.
    if (i && d.physicalStart >= previousStart && d.physicalStart < furthestEnd) facts.overlaps = true;
    previousStart = d.physicalStart;
    const uint64_t end = d.physicalStart + d.numberOfPages * kPageSize;
    if (end > furthestEnd) furthestEnd = end;
    if (d.attribute & kEfiMemoryRuntime) {
      ++facts.runtime;
      CheckRuntimeDescriptor(args, i, d);
    }
  }
  LineBegin("mmap");
  PutField("count");
  PutDecimal(facts.count);
  PutField("runtime");
  PutDecimal(facts.runtime);
  PutField("sorted");
  PutText(facts.sorted ? "yes" : "no");
  PutField("overlaps");
  PutText(facts.overlaps ? "yes" : "no");
  LineEnd();

  Check(facts.sorted, "mmap: the map is not sorted by physical start");
  Check(!facts.overlaps, "mmap: descriptors overlap");
  Check(facts.runtime > 0, "mmap: no runtime descriptor");
  Check(args.runtimeVirtualPageStart * kPageSize >= kKernelWindow,
        "mmap: the runtime area has no kernel virtual address");
  // The same 30-bit rule as for single descriptors, applied to the start of the area: a virtual
  // start of 0xFFFFFF8012345000 requires physical page 0x12345.
  Check(((args.runtimeVirtualPageStart * kPageSize) & kPhysicalMask) ==
            static_cast<uint64_t>(args.runtimePageStart) * kPageSize,
        "mmap: the runtime area's virtual and physical pages disagree");
}
