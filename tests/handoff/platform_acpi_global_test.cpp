// The ACPI global area: when the firmware features let it be read, and the three ways
// it is cut out of the final memory map.
#include "machine/platform.h"

#include "machine/platform_variables.h"
#include "tests/handoff/handoff_support.h"
#include "tests/support/sim_test.h"

namespace {

using namespace handoff_test;

constexpr uint64_t kStart = 0x10000000;  // of the descriptor that holds the area

constexpr uint64_t kHolderPage = 0x06000000;  // firmware memory holding the structure

// The 32-byte structure whose offset 24 holds the area.
Bytes Structure(uint64_t area) {
  Bytes holder(32, 0);
  simfw::PutLe(holder, 24, area, 8);
  return holder;
}

class PlatformAcpiGlobalTest : public SimTest {
 protected:
  // Features, mask and the variable pointing at the structure.
  static void AnnounceAt(uint32_t pointer, uint32_t features = 0, uint32_t mask = 0xFFFFFFFF) {
    simfw::SetVariable(u"FirmwareFeatures", PLATFORM_VENDOR_VARIABLE_GUID, 6, Le(features, 4));
    simfw::SetVariable(u"FirmwareFeaturesMask", PLATFORM_VENDOR_VARIABLE_GUID, 6, Le(mask, 4));
    simfw::SetVariable(u"AcpiGlobalVariable", ACPI_GLOBAL_VARIABLE_GUID, 6, Le(pointer, 4));
  }
  // The structure in a page of ACPI NVS, as firmware keeps it.
  static void Announce(uint64_t area, uint32_t features = 0, uint32_t mask = 0xFFFFFFFF) {
    uint8_t *page = simfw::AddRuntimeRegion(EfiACPIMemoryNVS, kHolderPage, 1, 0, EFI_MEMORY_WB);
    const Bytes holder = Structure(area);
    std::memcpy(page + 0x100, holder.data(), holder.size());
    AnnounceAt(static_cast<uint32_t>(kHolderPage + 0x100), features, mask);
  }
};

struct Range {
  uint32_t type;
  uint64_t start;
  uint64_t pages;
  bool operator==(const Range &o) const { return type == o.type && start == o.start && pages == o.pages; }
};
std::ostream &operator<<(std::ostream &os, const Range &r) {
  return os << "{type " << r.type << ", 0x" << std::hex << r.start << std::dec << ", " << r.pages << " pages}";
}

// A map of descriptors of descriptorSize bytes (with room for two more), reserved and read back.
std::vector<Range> Reserve(const std::vector<Range> &ranges, size_t descriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR)) {
  std::vector<uint8_t> map((ranges.size() + 2) * descriptorSize, 0xCC);
  for (size_t i = 0; i < ranges.size(); ++i) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = ranges[i].type;
    d.PhysicalStart = ranges[i].start;
    d.VirtualStart = 0x5555;
    d.NumberOfPages = ranges[i].pages;
    d.Attribute = EFI_MEMORY_WB | (i << 4);
    std::memset(&map[i * descriptorSize], 0, descriptorSize);
    std::memcpy(&map[i * descriptorSize], &d, sizeof d);
  }
  auto *first = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data());
  UINTN size = ranges.size() * descriptorSize;
  EXPECT_EQ(ReserveAcpiGlobalArea(first, &size, map.size(), descriptorSize), EFI_SUCCESS);
  std::vector<Range> out;
  EXPECT_EQ(size % descriptorSize, 0u);
  for (size_t at = 0; at < size; at += descriptorSize) {
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, &map[at], sizeof d);
    out.push_back({d.Type, d.PhysicalStart, d.NumberOfPages});
    if (at >= ranges.size() * descriptorSize) {
      EXPECT_EQ(d.VirtualStart, 0u) << "appended descriptors start with no virtual address";
      EXPECT_EQ(d.Attribute & ~0xF0ull, EFI_MEMORY_WB) << "and take the old attribute";
      for (size_t k = sizeof d; k < descriptorSize; ++k) EXPECT_EQ(map[at + k], 0) << "spare bytes are cleared";
    }
  }
  return out;
}

TEST_F(PlatformAcpiGlobalTest, FeaturesDecideWhetherTheAreaIsRead) {
  struct Case {
    const char *what;
    bool variables;
    uint32_t features, mask;
    uint64_t expected;
  } cases[] = {
      {"allowed", true, 0, 0xFFFFFFFF, kStart + 0x1000},
      {"bit 31 in features and mask", true, 0x80000000u, 0x80000000u, 0},
      {"bit 31 in features only", true, 0x80000000u, 0x7FFFFFFF, kStart + 0x1000},
      {"no variables", false, 0, 0, 0},
  };
  for (const Case &c : cases) {
    simfw::Reset();
    if (c.variables) Announce(kStart + 0x1000, c.features, c.mask);
    ReadFirmwareFeatures();
    EXPECT_EQ(GetAcpiGlobalAreaAddress(), c.expected) << c.what;
  }
}

TEST_F(PlatformAcpiGlobalTest, MissingMaskOrNullPointerMeansNoArea) {
  Announce(kStart + 0x1000);
  EFI_RUNTIME_SERVICES *rt = simfw::SystemTable()->RuntimeServices;
  ASSERT_EQ(rt->SetVariable(u"FirmwareFeaturesMask", &PLATFORM_VENDOR_VARIABLE_GUID, 0, 0, nullptr), EFI_SUCCESS);
  ReadFirmwareFeatures();
  EXPECT_EQ(GetAcpiGlobalAreaAddress(), 0u);
  simfw::Reset();
  Announce(kStart + 0x1000);
  simfw::SetVariable(u"AcpiGlobalVariable", ACPI_GLOBAL_VARIABLE_GUID, 6, Le(0, 4));
  ReadFirmwareFeatures();
  EXPECT_EQ(GetAcpiGlobalAreaAddress(), 0u);
}

// The pointer comes from NVRAM: the structure is read only when the firmware's map has all
// 32 bytes inside one memory descriptor with nothing else over them.
TEST_F(PlatformAcpiGlobalTest, ThePointerIsFollowedOnlyIntoMemoryTheMapDescribes) {
  struct Paint {
    uint32_t type;
    uint64_t offset;  // from kHolderPage
    uint64_t pages;
  };
  struct Case {
    const char *what;
    std::vector<Paint> paints;
    uint64_t offset;  // of the structure
    bool read;
  } cases[] = {
      {"ACPI NVS", {{EfiACPIMemoryNVS, 0, 1}}, 0x100, true},
      {"reserved memory", {{EfiReservedMemoryType, 0, 1}}, 0x100, true},
      {"runtime data", {{EfiRuntimeServicesData, 0, 1}}, 0x100, true},
      {"the last 32 bytes of a descriptor", {{EfiACPIMemoryNVS, 0, 1}, {EfiMemoryMappedIO, 0x1000, 1}}, 0xFE0, true},
      {"memory-mapped I/O", {{EfiMemoryMappedIO, 0, 1}}, 0x100, false},
      {"I/O port space", {{EfiMemoryMappedIOPortSpace, 0, 1}}, 0x100, false},
      {"unusable memory", {{EfiUnusableMemory, 0, 1}}, 0x100, false},
      {"running into I/O", {{EfiACPIMemoryNVS, 0, 1}, {EfiMemoryMappedIO, 0x1000, 1}}, 0xFF0, false},
      {"across two memory descriptors", {{EfiACPIMemoryNVS, 0, 1}, {EfiReservedMemoryType, 0x1000, 1}}, 0xFF0, false},
  };
  for (const Case &c : cases) {
    simfw::Reset();
    for (const Paint &p : c.paints) simfw::AddRuntimeRegion(p.type, kHolderPage + p.offset, p.pages, 0, EFI_MEMORY_UC);
    const Bytes holder = Structure(kStart + 0x1000);
    std::memcpy(reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(kHolderPage + c.offset)), holder.data(), 32);
    AnnounceAt(static_cast<uint32_t>(kHolderPage + c.offset));
    PoolFree(PoolAlloc(16));  // the tracked allocator's first record block, out of the way
    const size_t blocks = simfw::LivePoolBlocks();
    ReadFirmwareFeatures();
    EXPECT_EQ(GetAcpiGlobalAreaAddress(), c.read ? kStart + 0x1000 : 0u) << c.what;
    EXPECT_EQ(simfw::LivePoolBlocks(), blocks) << c.what << ": the map taken to check is given back";
  }
}

// Memory the firmware's map does not describe at all (here a block of the host's heap,
// outside the simulated RAM) is a hole.
TEST_F(PlatformAcpiGlobalTest, APointerIntoAHoleMeansNoArea) {
  AnnounceAt(simfw::AddressOf(simfw::Place(Structure(kStart + 0x1000))));
  ReadFirmwareFeatures();
  EXPECT_EQ(GetAcpiGlobalAreaAddress(), 0u);
}

// A map in which ranges overlap, with larger descriptors: any I/O range over the structure
// rules it out even where a memory descriptor holds it.
struct FixedMap {
  static std::vector<EFI_MEMORY_DESCRIPTOR> descriptors;
  static constexpr UINTN kSize = 64;
  static EFI_STATUS EFIAPI Get(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *descriptorSize,
                               UINT32 *version) {
    const UINTN needed = descriptors.size() * kSize;
    *descriptorSize = kSize;
    *version = 1;
    if (*size < needed) {
      *size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memset(map, 0xEE, needed);
    for (size_t i = 0; i < descriptors.size(); ++i)
      std::memcpy(reinterpret_cast<uint8_t *>(map) + i * kSize, &descriptors[i], sizeof descriptors[i]);
    *size = needed;
    *key = 7;
    return EFI_SUCCESS;
  }
};
std::vector<EFI_MEMORY_DESCRIPTOR> FixedMap::descriptors;

TEST_F(PlatformAcpiGlobalTest, OverlappingRangesAreJudgedByEveryDescriptorOverTheStructure) {
  const EFI_MEMORY_DESCRIPTOR nvs{EfiACPIMemoryNVS, 0, kHolderPage, 0, 16, EFI_MEMORY_WB};
  const EFI_MEMORY_DESCRIPTOR io{EfiMemoryMappedIO, 0, kHolderPage + 0x1000, 0, 1, EFI_MEMORY_UC};
  const EFI_MEMORY_DESCRIPTOR huge{EfiConventionalMemory, 0, 0x1000, 0, ~0ULL, EFI_MEMORY_WB};
  struct Case {
    const char *what;
    std::vector<EFI_MEMORY_DESCRIPTOR> map;
    bool read;
  } cases[] = {
      {"memory alone", {nvs}, true},
      {"I/O inside the memory range, elsewhere", {io, nvs}, true},
      {"I/O inside the memory range, over the structure", {nvs, io}, false},
      {"a page count that overflows", {huge}, true},
  };
  for (const Case &c : cases) {
    simfw::Reset();
    uint8_t *pages = simfw::AddRuntimeRegion(EfiACPIMemoryNVS, kHolderPage, 16, 0, EFI_MEMORY_WB);
    const uint64_t offset = c.map.size() == 2 && c.map[0].Type == EfiACPIMemoryNVS ? 0x1010 : 0x100;
    const Bytes holder = Structure(kStart + 0x1000);
    std::memcpy(pages + offset, holder.data(), holder.size());
    AnnounceAt(static_cast<uint32_t>(kHolderPage + offset));
    FixedMap::descriptors = c.map;
    simfw::SystemTable()->BootServices->GetMemoryMap = FixedMap::Get;
    ReadFirmwareFeatures();
    EXPECT_EQ(GetAcpiGlobalAreaAddress(), c.read ? kStart + 0x1000 : 0u) << c.what;
  }
}

TEST_F(PlatformAcpiGlobalTest, ThreeWaysToCutTheArea) {
  const std::vector<Range> before = {{EfiBootServicesData, 0x100000, 16}, {EfiConventionalMemory, kStart, 256}};
  const uint64_t end = kStart + 256 * 0x1000;
  struct Case {
    const char *what;
    uint64_t area;
    std::vector<Range> after;
  } cases[] = {
      {"near the start: first pages become ACPI NVS",
       kStart + 0x1000,
       {before[0], {EfiACPIMemoryNVS, kStart, 5}, {EfiConventionalMemory, kStart + 0x5000, 251}}},
      {"at the very start",
       kStart,
       {before[0], {EfiACPIMemoryNVS, kStart, 4}, {EfiConventionalMemory, kStart + 0x4000, 252}}},
      {"near the end: the tail becomes ACPI NVS",
       end - 0x6800,
       {before[0], {EfiConventionalMemory, kStart, 249}, {EfiACPIMemoryNVS, end - 0x7000, 7}}},
      {"in the middle, page-aligned: 4 pages",
       kStart + 0x80000,
       {before[0],
        {EfiConventionalMemory, kStart, 128},
        {EfiACPIMemoryNVS, kStart + 0x80000, 4},
        {EfiConventionalMemory, kStart + 0x84000, 124}}},
      {"in the middle, unaligned: 5 pages",
       kStart + 0x80010,
       {before[0],
        {EfiConventionalMemory, kStart, 128},
        {EfiACPIMemoryNVS, kStart + 0x80000, 5},
        {EfiConventionalMemory, kStart + 0x85000, 123}}},
      {"outside every descriptor", 0x20000000, before},
  };
  for (const Case &c : cases) {
    simfw::Reset();
    Announce(c.area);
    ReadFirmwareFeatures();
    EXPECT_EQ(Reserve(before), c.after) << c.what;
  }
}

// Descriptors the firmware could not have meant (not page-aligned, or running past 2^64)
// are not cut: the cut's arithmetic would wrap and hand out pages that do not exist.
TEST_F(PlatformAcpiGlobalTest, MalformedDescriptorsAreNotCut) {
  const uint64_t top = 0xFFFFFFFFFFF00000ull;
  struct Case {
    const char *what;
    uint64_t area;
    std::vector<Range> map;
  } cases[] = {
      {"past 2^64", top + 0x1000, {{EfiConventionalMemory, top, 0x1000}}},
      {"ending at 2^64", top + 0xF9000, {{EfiConventionalMemory, top, 0x100}}},
      {"not page-aligned", kStart + 0x80000, {{EfiConventionalMemory, kStart + 0x800, 256}}},
  };
  for (const Case &c : cases) {
    simfw::Reset();
    Announce(c.area);
    ReadFirmwareFeatures();
    EXPECT_EQ(Reserve(c.map), c.map) << c.what;
  }
  simfw::Reset();
  Announce(top - 0x100000 + 0xFA000);
  ReadFirmwareFeatures();
  EXPECT_EQ(Reserve({{EfiConventionalMemory, top - 0x100000, 0x100}}),
            (std::vector<Range>{{EfiConventionalMemory, top - 0x100000, 0xFA}, {EfiACPIMemoryNVS, top - 0x6000, 6}}))
      << "the highest well-formed descriptor is cut as any other";
}

TEST_F(PlatformAcpiGlobalTest, OnlyTheFirstReclaimableDescriptorIsCut) {
  Announce(kStart + 0x1000);
  ReadFirmwareFeatures();
  // Runtime data over the area is not touched; the descriptor after it is the first match.
  const std::vector<Range> runtime = {{EfiRuntimeServicesData, kStart, 256}};
  EXPECT_EQ(Reserve(runtime), runtime);
  const std::vector<Range> twice = {{EfiLoaderData, kStart, 256}, {EfiConventionalMemory, kStart, 256}};
  EXPECT_EQ(Reserve(twice), (std::vector<Range>{{EfiACPIMemoryNVS, kStart, 5},
                                                {EfiConventionalMemory, kStart, 256},
                                                {EfiLoaderData, kStart + 0x5000, 251}}));
}

// The cut appends up to two descriptors; a buffer without room for them is refused whole,
// since a map that leaves the area usable must not reach the kernel.
TEST_F(PlatformAcpiGlobalTest, ABufferWithoutRoomForTheCutIsRefused) {
  Announce(kStart + 0x80000);
  ReadFirmwareFeatures();
  for (size_t spare : {0u, 1u}) {
    std::vector<uint8_t> map((1 + spare) * sizeof(EFI_MEMORY_DESCRIPTOR), 0xCC);
    const EFI_MEMORY_DESCRIPTOR d{EfiConventionalMemory, 0, kStart, 0, 256, EFI_MEMORY_WB};
    std::memcpy(map.data(), &d, sizeof d);
    const std::vector<uint8_t> before = map;
    UINTN size = sizeof d;
    EXPECT_EQ(ReserveAcpiGlobalArea(reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), &size, map.size(), sizeof d),
              EFI_BUFFER_TOO_SMALL)
        << spare;
    EXPECT_EQ(size, sizeof d) << spare;
    EXPECT_EQ(map, before) << spare;
  }
}

TEST_F(PlatformAcpiGlobalTest, WithoutAnAreaTheMapStaysAsItWas) {
  ReadFirmwareFeatures();
  const std::vector<Range> map = {{EfiConventionalMemory, kStart, 256}};
  EXPECT_EQ(Reserve(map), map);
}

TEST_F(PlatformAcpiGlobalTest, LargerDescriptorsAreSteppedByTheirOwnSize) {
  Announce(kStart + 0x80000);
  ReadFirmwareFeatures();
  EXPECT_EQ(Reserve({{EfiBootServicesCode, 0x100000, 1}, {EfiConventionalMemory, kStart, 256}}, 48),
            (std::vector<Range>{{EfiBootServicesCode, 0x100000, 1},
                                {EfiConventionalMemory, kStart, 128},
                                {EfiACPIMemoryNVS, kStart + 0x80000, 4},
                                {EfiConventionalMemory, kStart + 0x84000, 124}}));
}

// A descriptor smaller than the reservation near its start becomes ACPI NVS whole; no
// descriptor with a negative page count is made.
TEST_F(PlatformAcpiGlobalTest, SmallDescriptorIsReservedWhole) {
  Announce(kStart + 0x1000);
  ReadFirmwareFeatures();
  EXPECT_EQ(Reserve({{EfiConventionalMemory, kStart, 3}}), (std::vector<Range>{{EfiACPIMemoryNVS, kStart, 3}}));
  EXPECT_EQ(Reserve({{EfiConventionalMemory, kStart, 5}}), (std::vector<Range>{{EfiACPIMemoryNVS, kStart, 5}}));
  EXPECT_EQ(Reserve({{EfiConventionalMemory, kStart, 6}}),
            (std::vector<Range>{{EfiACPIMemoryNVS, kStart, 5}, {EfiConventionalMemory, kStart + 0x5000, 1}}));
}

}  // namespace
