// The ACPI global area: when the firmware features let it be read, and the three ways
// it is cut out of the final memory map.
#include "handoff/platform.h"

#include "handoff/platform_variables.h"
#include "tests/handoff/handoff_support.h"
#include "tests/support/sim_test.h"

namespace {

using namespace handoff_test;

constexpr uint64_t kStart = 0x10000000;  // of the descriptor that holds the area

class PlatformAcpiGlobalTest : public SimTest {
 protected:
  // Features, mask and the variable pointing at a structure whose offset 24 holds the area.
  void Announce(uint64_t area, uint32_t features = 0, uint32_t mask = 0xFFFFFFFF) {
    Bytes holder(32, 0);
    simfw::PutLe(holder, 24, area, 8);
    const uint32_t pointer = simfw::AddressOf(simfw::Place(holder));
    simfw::SetVariable(u"FirmwareFeatures", PLATFORM_VENDOR_VARIABLE_GUID, 6, Le(features, 4));
    simfw::SetVariable(u"FirmwareFeaturesMask", PLATFORM_VENDOR_VARIABLE_GUID, 6, Le(mask, 4));
    simfw::SetVariable(u"AcpiGlobalVariable", ACPI_GLOBAL_VARIABLE_GUID, 6, Le(pointer, 4));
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
  const UINTN size = ReserveAcpiGlobalArea(first, ranges.size() * descriptorSize, descriptorSize);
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

TEST_F(PlatformAcpiGlobalTest, ThreeWaysToCutTheArea) {
  const std::vector<Range> before = {{EfiBootServicesData, 0x100000, 16}, {EfiConventionalMemory, kStart, 256}};
  const uint64_t end = kStart + 256 * 0x1000;
  struct Case {
    const char *what;
    uint64_t area;
    std::vector<Range> after;
  } cases[] = {
      {"near the start: first pages become ACPI NVS", kStart + 0x1000,
       {before[0], {EfiACPIMemoryNVS, kStart, 5}, {EfiConventionalMemory, kStart + 0x5000, 251}}},
      {"at the very start", kStart,
       {before[0], {EfiACPIMemoryNVS, kStart, 4}, {EfiConventionalMemory, kStart + 0x4000, 252}}},
      {"near the end: the tail becomes ACPI NVS", end - 0x6800,
       {before[0], {EfiConventionalMemory, kStart, 249}, {EfiACPIMemoryNVS, end - 0x7000, 7}}},
      {"in the middle, page-aligned: 4 pages", kStart + 0x80000,
       {before[0], {EfiConventionalMemory, kStart, 128}, {EfiACPIMemoryNVS, kStart + 0x80000, 4},
        {EfiConventionalMemory, kStart + 0x84000, 124}}},
      {"in the middle, unaligned: 5 pages", kStart + 0x80010,
       {before[0], {EfiConventionalMemory, kStart, 128}, {EfiACPIMemoryNVS, kStart + 0x80000, 5},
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
