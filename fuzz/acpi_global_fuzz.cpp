// "AcpiGlobalVariable" with an arbitrary firmware memory map (descriptor size, types,
// overlaps, page counts that overflow), then the ACPI global-area reservation over that
// map. The pointer is followed only into memory the map describes; an oracle written here
// with overflow-checked arithmetic says whether it may be. Memory the map calls usable is readable
// only inside a small arena, so inputs whose map sends a correct reader elsewhere are skipped.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "machine/platform.h"
#include "machine/platform_variables.h"
#include "tests/simfw/simfw.h"

namespace {

constexpr uint64_t kArena = 0x06000000;
constexpr uint64_t kArenaPages = 16;
constexpr uint64_t kPage = 4096;

bool IsMemoryType(uint32_t type) {
  return type <= 7 || type == 9 || type == 10 || type == 14;  // not unusable, I/O or port space
}

// A sum that does not wrap: the count of carries beside the low 64 bits.
struct Total {
  uint64_t low = 0, carries = 0;
  void Add(uint64_t v) { carries += __builtin_add_overflow(low, v, &low); }
  bool operator==(const Total &o) const { return low == o.low && carries == o.carries; }
};

// A descriptor's end, or none when it lies beyond 2^64.
bool EndOf(const EFI_MEMORY_DESCRIPTOR &d, uint64_t *end) {
  uint64_t bytes;
  return !__builtin_mul_overflow(d.NumberOfPages, kPage, &bytes) &&
         !__builtin_add_overflow(d.PhysicalStart, bytes, end);
}

struct FuzzMap {
  std::vector<EFI_MEMORY_DESCRIPTOR> descriptors;
  UINTN descriptorSize = 48;
};
FuzzMap gMap;

EFI_STATUS EFIAPI FuzzGetMemoryMap(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptorSize,
                                   UINT32 *version) {
  const UINTN needed = gMap.descriptors.size() * gMap.descriptorSize;
  if (descriptorSize) *descriptorSize = gMap.descriptorSize;
  if (version) *version = 1;
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto *out = reinterpret_cast<uint8_t *>(map);
  if (needed) std::memset(out, 0xA5, needed);
  for (size_t i = 0; i < gMap.descriptors.size(); ++i)
    std::memcpy(out + i * gMap.descriptorSize, &gMap.descriptors[i], sizeof(EFI_MEMORY_DESCRIPTOR));
  *size = needed;
  if (key) *key = 1;
  return EFI_SUCCESS;
}

uint64_t Address(FuzzedDataProvider &in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return in.ConsumeIntegral<uint64_t>();
    case 1:
      return in.ConsumeIntegral<uint32_t>();
    default:  // near the arena, often page-aligned
      return kArena - 2 * kPage + in.ConsumeIntegralInRange<uint64_t>(0, (kArenaPages + 4) * kPage) &
             (in.ConsumeBool() ? ~(kPage - 1) : ~0ULL);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  simfw::Reset();
  FuzzedDataProvider in(data, size);
  gMap = {};
  gMap.descriptorSize = 40 + 8 * in.ConsumeIntegralInRange<UINTN>(0, 12);
  const size_t count = in.ConsumeIntegralInRange<size_t>(0, 24);
  for (size_t i = 0; i < count; ++i) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 15) : in.ConsumeIntegral<uint32_t>();
    d.PhysicalStart = Address(in);
    d.NumberOfPages =
        in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, kArenaPages + 4) : in.ConsumeIntegral<uint64_t>();
    d.VirtualStart = in.ConsumeIntegral<uint64_t>();
    d.Attribute = in.ConsumeIntegral<uint64_t>();
    gMap.descriptors.push_back(d);
  }
  const uint32_t features = in.ConsumeIntegral<uint32_t>(), mask = in.ConsumeIntegral<uint32_t>();
  const uint32_t pointer = static_cast<uint32_t>(Address(in));
  const uint64_t area = Address(in);

  // The oracle: all 32 bytes in one memory descriptor, no other kind of range over any.
  const uint64_t first = pointer, last = first + 32;
  bool held = false, blocked = false;
  for (const EFI_MEMORY_DESCRIPTOR &d : gMap.descriptors) {
    uint64_t end = 0;
    const bool bounded = EndOf(d, &end);
    const bool overlaps = d.PhysicalStart < last && (!bounded || first < end);
    if (!IsMemoryType(d.Type))
      blocked |= overlaps;
    else
      held |= d.PhysicalStart <= first && (!bounded || last <= end);
  }
  const bool allowed = !(features & mask & 0x80000000u);
  const bool mayRead = allowed && pointer && held && !blocked;
  if (mayRead && (first < kArena || last > kArena + kArenaPages * kPage)) return 0;

  uint8_t *arena = simfw::AddRuntimeRegion(EfiACPIMemoryNVS, kArena, kArenaPages, 0, EFI_MEMORY_WB);
  std::vector<uint8_t> fill = in.ConsumeBytes<uint8_t>(kArenaPages * kPage);
  if (!fill.empty()) std::memcpy(arena, fill.data(), fill.size());
  if (mayRead) std::memcpy(arena + (pointer - kArena) + 24, &area, sizeof area);

  auto le = [](uint32_t v) { return simfw::Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; };
  simfw::SetVariable(u"FirmwareFeatures", PLATFORM_VENDOR_VARIABLE_GUID, 6, le(features));
  simfw::SetVariable(u"FirmwareFeaturesMask", PLATFORM_VENDOR_VARIABLE_GUID, 6, le(mask));
  simfw::SetVariable(u"AcpiGlobalVariable", ACPI_GLOBAL_VARIABLE_GUID, 6, le(pointer));
  simfw::SystemTable()->BootServices->GetMemoryMap = FuzzGetMemoryMap;
  ReadFirmwareFeatures();
  FuzzCheck(GetAcpiGlobalAreaAddress() == (mayRead ? area : 0));

  // The reservation over the same map, in a buffer with room for exactly two more.
  const size_t mapBytes = gMap.descriptors.size() * gMap.descriptorSize;
  const size_t capacity = mapBytes + 2 * gMap.descriptorSize;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
  UINTN key = 0, descriptorSize = 0, taken = capacity;
  UINT32 version = 0;
  FuzzCheck(FuzzGetMemoryMap(&taken, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.get()), &key, &descriptorSize,
                             &version) == EFI_SUCCESS);
  Total pagesBefore;
  for (const EFI_MEMORY_DESCRIPTOR &d : gMap.descriptors) pagesBefore.Add(d.NumberOfPages);
  UINTN after = taken;
  FuzzCheck(ReserveAcpiGlobalArea(reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.get()), &after, capacity,
                                  descriptorSize) == EFI_SUCCESS);
  FuzzCheck(after >= taken && after <= capacity && after % descriptorSize == 0);
  Total pagesAfter;
  for (UINTN at = 0; at < after; at += descriptorSize) {
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, buffer.get() + at, sizeof d);
    pagesAfter.Add(d.NumberOfPages);
  }
  FuzzCheck(pagesAfter == pagesBefore);  // pages only change descriptors
  return 0;
}
