// The firmware's memory map as it comes (descriptor size, types, attributes, overlaps, any
// order; starts on page boundaries, as firmware must give them) through the ACPI global-area
// reservation, the sort and the runtime mapping, as the hand-off runs them after boot
// services are gone. Runtime code and data the map marks for
// moving lie in an arena, the runtime area in another, so a correct loader touches only
// those; the map buffer is a heap block with exactly the room the hand-off promises, and
// the loader must stay inside it and leave every moved region inside the area. A few
// runtime regions may lie over the area itself.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <memory>
#include <vector>

#include "firmware/memory.h"
#include "firmware/physical.h"
#include "fuzz/fuzz_support.h"
#include "machine/platform.h"
#include "machine/platform_facts.h"
#include "firmware/memory_map.h"
#include "loader/runtime_map.h"
#include "tests/simfw/simfw.h"

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kRegions = 0x04000000;  // runtime code and data that moves
constexpr uint64_t kRegionPages = 64;
constexpr uint64_t kArea = 0x05000000;  // the runtime area
constexpr uint64_t kAreaPages = 80;

bool Runtime(const EFI_MEMORY_DESCRIPTOR &d) { return (d.Attribute & EFI_MEMORY_RUNTIME) != 0; }
bool RuntimeMemory(const EFI_MEMORY_DESCRIPTOR &d) { return d.Type == 5 || d.Type == 6; }

EFI_MEMORY_DESCRIPTOR Descriptor(FuzzedDataProvider &in) {
  EFI_MEMORY_DESCRIPTOR d{};
  d.Type = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 15) : in.ConsumeIntegral<uint32_t>();
  d.Attribute = in.ConsumeIntegral<uint64_t>();
  d.VirtualStart = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint64_t>();
  if (RuntimeMemory(d) && Runtime(d)) {
    // Moved: its bytes must be real memory, inside the region arena.
    const uint64_t first = in.ConsumeIntegralInRange<uint64_t>(0, kRegionPages - 1);
    d.PhysicalStart = kRegions + first * kPage;
    d.NumberOfPages = in.ConsumeIntegralInRange<uint64_t>(1, kRegionPages - first);
  } else if (in.ConsumeBool()) {
    d.PhysicalStart = in.ConsumeIntegral<uint64_t>() & ~(kPage - 1);  // firmware's ranges are whole pages
    d.NumberOfPages = in.ConsumeIntegral<uint64_t>();
  } else {  // near the area or the arena, where it may overlap them
    d.PhysicalStart = (in.ConsumeBool() ? kArea : kRegions) + in.ConsumeIntegralInRange<uint64_t>(0, 96) * kPage;
    d.NumberOfPages = in.ConsumeIntegralInRange<uint64_t>(0, 96);
  }
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  simfw::Reset();
  FuzzedDataProvider in(data, size);
  simfw::AddRuntimeRegion(EfiBootServicesData, kRegions, kRegionPages, 0x11, EFI_MEMORY_WB);
  simfw::AddRuntimeRegion(EfiLoaderData, kArea, kAreaPages, 0x22, EFI_MEMORY_WB);

  const UINTN descriptorSize = 40 + 8 * in.ConsumeIntegralInRange<UINTN>(0, 8);
  std::vector<EFI_MEMORY_DESCRIPTOR> descriptors;
  const uint64_t areaPages = in.ConsumeIntegralInRange<uint64_t>(1, kAreaPages);
  // The hand-off allocated the area as loader memory before it took the map.
  if (in.ConsumeProbability<float>() < 0.9f)
    descriptors.push_back({EfiLoaderData, 0, kArea, 0, areaPages, EFI_MEMORY_WB});
  const size_t count = in.ConsumeIntegralInRange<size_t>(0, 20);
  for (size_t i = 0; i < count; ++i) descriptors.push_back(Descriptor(in));
  // Anywhere in the list, as a firmware that does not keep it in order.
  if (!descriptors.empty() && in.ConsumeBool()) std::swap(descriptors.front(), descriptors.back());
  gPlatformFacts.acpiGlobalArea = in.ConsumeBool() ? 0 : in.ConsumeIntegral<uint64_t>();
  const uint64_t window = static_cast<uint64_t>(in.ConsumeIntegralInRange<uint32_t>(0, 3)) << 30;
  const BOOLEAN rewrite = in.ConsumeBool();
  // Runtime memory over the area itself, as in a firmware map that overlaps the loader's
  // allocation: a slot cut out of such a region leaves moving pieces that are cut again.
  // Read last, so the inputs kept from before keep their meaning.
  const size_t overArea = in.ConsumeIntegralInRange<size_t>(0, 3);
  for (size_t i = 0; i < overArea; ++i) {
    const uint64_t first = in.ConsumeIntegralInRange<uint64_t>(0, kAreaPages - 1);
    const uint64_t pages = in.ConsumeIntegralInRange<uint64_t>(1, kAreaPages - first);
    const uint32_t type = in.ConsumeBool() ? EfiRuntimeServicesCode : EfiRuntimeServicesData;
    descriptors.push_back({type, 0, kArea + first * kPage, 0, pages, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME});
  }

  // The room the hand-off gives, less its slack: two pieces for the reservation, two for
  // each runtime descriptor's cut and two for the thunk's.
  const UINTN mapSize = descriptors.size() * descriptorSize;
  UINT64 runtimePages = 0;
  std::vector<uint8_t> counting(mapSize ? mapSize : 1, 0);
  for (size_t i = 0; i < descriptors.size(); ++i)
    std::memcpy(&counting[i * descriptorSize], &descriptors[i], sizeof descriptors[i]);
  const UINTN runtime = CountRuntimePages(reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(counting.data()), mapSize,
                                          descriptorSize, &runtimePages);
  const size_t capacity = mapSize + (2 * runtime + 4) * descriptorSize;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity ? capacity : 1]);
  std::memset(buffer.get(), 0xA5, capacity);
  if (mapSize) std::memcpy(buffer.get(), counting.data(), mapSize);
  auto *map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.get());

  UINTN key = 0, firmwareSize = 0, firmwareDescriptorSize = 0;
  UINT32 version = 0;
  EFI_BOOT_SERVICES *bs = simfw::SystemTable()->BootServices;
  bs->GetMemoryMap(&firmwareSize, nullptr, &key, &firmwareDescriptorSize, &version);
  std::vector<uint8_t> firmwareMap(firmwareSize);
  bs->GetMemoryMap(&firmwareSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(firmwareMap.data()), &key,
                   &firmwareDescriptorSize, &version);
  FuzzCheck(bs->ExitBootServices(simfw::ImageHandle(), key) == EFI_SUCCESS);

  UINTN now = mapSize;
  FuzzCheck(ReserveAcpiGlobalArea(map, &now, capacity, descriptorSize) == EFI_SUCCESS);
  FuzzCheck(now <= mapSize + 2 * descriptorSize && now % descriptorSize == 0);
  SortMemoryMap(map, now, descriptorSize);
  UINT64 holder = PtrToPhys(simfw::SystemTable());
  const EFI_STATUS status = MapRuntimeServices(map, &now, capacity, descriptorSize, 1, kArea, areaPages, kArea + window,
                                               &holder, rewrite, nullptr);
  FuzzCheck(now <= capacity && now % descriptorSize == 0);
  if (EFI_ERROR(status)) return 0;
  SortMemoryMap(map, now, descriptorSize);
  for (UINTN at = 0; at < now; at += descriptorSize) {
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, buffer.get() + at, sizeof d);
    if (!Runtime(d) || !RuntimeMemory(d)) continue;
    // Every runtime region now lies in its slot inside the area.
    FuzzCheck(d.PhysicalStart >= kArea && d.NumberOfPages <= areaPages &&
              d.PhysicalStart - kArea <= (areaPages - d.NumberOfPages) * kPage);
    FuzzCheck(KernelVirtualToPhysical(d.VirtualStart) == d.PhysicalStart);
  }
  return 0;
}
