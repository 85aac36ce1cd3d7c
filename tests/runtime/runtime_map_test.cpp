// The runtime mapping on the simulated firmware: slots, the firmware's switch, the move,
// the system table and its pointers, the 64-bit tables and the rewritten map; and the whole
// flow as the boot-arguments step runs it, with a placed kernel.
#include <zlib.h>

#include <algorithm>

#include "efi/efi_system_table64.h"
#include "firmware/physical.h"
#include "firmware/memory_map.h"
#include "loader/runtime_map.h"
#include "loader/runtime_thunk.h"
#include "loader/thunk_image.h"
#include "tests/loader/macho_fixture.h"
#include "tests/runtime/runtime_support.h"
#include "tests/support/sim_test.h"

namespace {

using namespace runtime_test;

constexpr uint64_t kPage = EFI_PAGE_SIZE;
constexpr uint64_t kHigh = 0xFFFFFF8000000000ULL;
constexpr uint64_t kArea = 0xA00000;                 // the runtime area's physical start
constexpr uint64_t kVirtual64 = kHigh + kArea;       // a 64-bit kernel's address for it
constexpr uint64_t kVirtual32 = 0x40000000 + kArea;  // a 32-bit kernel's, not equal to the physical one
constexpr uint64_t kCode = 0x04000000;               // firmware runtime code, 3 pages
constexpr uint64_t kData = 0x04100000;               // firmware runtime data, 5 pages
constexpr uint64_t kAcpi = 0x05000000;               // ACPI tables, not runtime
constexpr uint8_t kCodeFill = 0x11, kDataFill = 0x22;
constexpr uint64_t kRuntime = EFI_MEMORY_RUNTIME;

uint32_t ZlibCrc(const void *table, size_t size) {
  std::vector<uint8_t> copy(static_cast<const uint8_t *>(table), static_cast<const uint8_t *>(table) + size);
  std::memset(&copy[16], 0, 4);
  return static_cast<uint32_t>(crc32(0, copy.data(), static_cast<uInt>(size)));
}

bool AllBytes(uint64_t address, uint64_t size, uint8_t value) {
  const uint8_t *p = Physical(address);
  return std::all_of(p, p + size, [value](uint8_t b) { return b == value; });
}

const Range *Find(const std::vector<Range> &map, uint32_t type, uint64_t start) {
  for (const Range &r : map)
    if (r.type == type && r.start == start) return &r;
  return nullptr;
}

// Sorted, without overlaps, and covering what the firmware's map covered.
void ExpectWellFormed(const std::vector<Range> &map, uint64_t pagesBefore) {
  uint64_t pages = 0;
  for (size_t i = 0; i < map.size(); ++i) {
    pages += map[i].pages;
    if (i) EXPECT_LE(map[i - 1].End(), map[i].start) << map[i - 1] << " overlaps " << map[i];
  }
  EXPECT_EQ(pages, pagesBefore) << "the rewrite only moves pages between descriptors";
}

uint64_t TotalPages(const std::vector<Range> &map) {
  uint64_t pages = 0;
  for (const Range &r : map) pages += r.pages;
  return pages;
}

class RuntimeMapTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    PoolFree(PoolAlloc(16));  // the tracked allocator's first record block, out of the way
  }
  void AddFirmwareRegions() {
    simfw::AddRuntimeRegion(EfiRuntimeServicesCode, kCode, 3, kCodeFill);
    simfw::AddRuntimeRegion(EfiRuntimeServicesData, kData, 5, kDataFill);
  }
  // Pages of every runtime region now in the firmware's map.
  static uint64_t RuntimePages() {
    uint64_t pages = 0;
    for (const Range &r : FirmwareRanges())
      if (r.attribute & kRuntime) pages += r.pages;
    return pages;
  }

  struct Outcome {
    EFI_STATUS status;
    UINT64 holder;
    std::vector<Range> map;
    uint64_t pagesBefore;
    size_t countBefore;
  };
  // Takes the final map into a buffer with room, leaves boot services, and maps into an
  // area of `pages` pages seen by the kernel at `areaVirtual`, ordering before and after.
  Outcome Map(uint64_t areaVirtual, uint64_t pages, UINT64 holder, BOOLEAN rewrite = 1,
              const KernelImageInfo *kernel = nullptr) {
    UINT64 size = pages * kPage;
    EXPECT_EQ(KernelMemoryAllocAt(&size, areaVirtual), kArea);
    // Into memory the firmware does not hand out, so nothing changes the map (and its
    // key) between taking it and leaving boot services.
    UINTN mapSize = 0, key = 0, descriptorSize = 0;
    UINT32 version = 0;
    EXPECT_EQ(gBS->GetMemoryMap(&mapSize, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
    buffer_.assign(mapSize + spare_ * descriptorSize, 0);
    mapSize = buffer_.size();
    EXPECT_EQ(gBS->GetMemoryMap(&mapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer_.data()), &key,
                                &descriptorSize, &version),
              EFI_SUCCESS);
    Outcome out{EFI_SUCCESS, holder, {}, 0, mapSize / descriptorSize};
    auto *map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer_.data());
    for (UINTN i = 0; i < out.countBefore; ++i)
      out.pagesBefore += MemoryDescriptorAt(map, i, descriptorSize)->NumberOfPages;
    EXPECT_EQ(gBS->ExitBootServices(gImageHandle, key), EFI_SUCCESS);
    SortMemoryMap(map, mapSize, descriptorSize);
    out.status = MapRuntimeServices(map, &mapSize, buffer_.size(), descriptorSize, version, kArea, pages, areaVirtual,
                                    &out.holder, rewrite, kernel);
    SortMemoryMap(map, mapSize, descriptorSize);
    for (UINTN i = 0; i < mapSize / descriptorSize; ++i)
      out.map.push_back(FromDescriptor(*MemoryDescriptorAt(map, i, descriptorSize)));
    return out;
  }
  // The descriptors SetVirtualAddressMap was given, by physical start.
  static const EFI_MEMORY_DESCRIPTOR *Passed(uint64_t start) {
    if (simfw::VirtualMapCalls().empty()) return nullptr;
    for (const EFI_MEMORY_DESCRIPTOR &d : simfw::VirtualMapCalls().front().descriptors)
      if (d.PhysicalStart == start) return &d;
    return nullptr;
  }

  std::vector<uint8_t> buffer_;
  size_t spare_ = 16;  // descriptors of room after the map Map() takes
};

// 64-bit mode: the firmware is told the slots' physical addresses, the kernel's map shows
// its window addresses. The thunk's own regions come after the firmware's in map order;
// both are runtime data, which the firmware merges into one region, and the kernel's map
// splits the code pages off again as runtime code.
TEST_F(RuntimeMapTest, SlotsFollowTheMapFromTheStartOfTheArea) {
  AddFirmwareRegions();
  ASSERT_EQ(PrepareRuntimeThunk(), EFI_SUCCESS);
  const RuntimeThunkPlacement thunk = RuntimeThunkWhere();
  const uint64_t code = PtrToPhys(thunk.code), data = PtrToPhys(thunk.data);
  const Outcome out = Map(kVirtual64, RuntimePages() + 1, PtrToPhys(gST));
  ASSERT_EQ(out.status, EFI_SUCCESS);
  ASSERT_EQ(simfw::VirtualMapCalls().size(), 1u);
  const simfw::VirtualMapCall &call = simfw::VirtualMapCalls().front();
  EXPECT_EQ(call.status, EFI_SUCCESS);
  EXPECT_EQ(call.descriptorVersion, 1u);
  EXPECT_EQ(call.descriptors.size(), out.countBefore) << "the whole map";
  ASSERT_EQ(code, data + thunk.dataPages * kPage) << "the firmware hands out pages from the top";
  const struct {
    uint64_t physical;  // 0: not a region of its own at the firmware
    uint32_t firmwareType;
    uint64_t slot;
    uint32_t kernelType;
    uint64_t kernelPages;
  } expected[] = {{kCode, 5, kArea, 5, 3},
                  {kData, 6, kArea + 0x3000, 6, 5},
                  {data, 6, kArea + 0x8000, 6, thunk.dataPages},
                  {0, 0, kArea + 0x8000 + thunk.dataPages * kPage, 5, 1}};
  for (const auto &e : expected) {
    if (e.physical) {
      const EFI_MEMORY_DESCRIPTOR *passed = Passed(e.physical);
      ASSERT_NE(passed, nullptr) << std::hex << e.physical;
      EXPECT_EQ(passed->Type, e.firmwareType) << std::hex << e.physical;
      EXPECT_EQ(passed->VirtualStart, e.slot) << std::hex << e.physical;
    }
    const Range *now = Find(out.map, e.kernelType, e.slot);
    ASSERT_NE(now, nullptr) << std::hex << e.slot;
    EXPECT_EQ(now->virtualStart, kHigh + e.slot);
    EXPECT_EQ(now->pages, e.kernelPages) << std::hex << e.slot;
    EXPECT_TRUE(now->attribute & kRuntime) << std::hex << e.slot;
  }
  EXPECT_EQ(Passed(code), nullptr) << "the thunk's code and data are one region at the firmware";
  const auto runtimeCode = std::count_if(call.descriptors.begin(), call.descriptors.end(),
                                         [](const auto &d) { return d.Type == 5 && (d.Attribute & kRuntime); });
  EXPECT_EQ(runtimeCode, 1) << "the firmware sees its own runtime code only";
  for (const EFI_MEMORY_DESCRIPTOR &d : call.descriptors)
    if (!(d.Attribute & kRuntime)) EXPECT_EQ(d.VirtualStart, 0u) << "only runtime descriptors get addresses";
}

// A reserved descriptor marked runtime loses the mark and takes no slot; a runtime MMIO
// range takes one but is not moved, so the next region's slot comes after a gap.
TEST_F(RuntimeMapTest, ReservedRangesGetNoSlotAndMmioStaysWhereItIs) {
  constexpr uint64_t kMmio = 0x90000, kReserved = 0x04080000;
  simfw::AddRuntimeRegion(EfiMemoryMappedIO, kMmio, 2, 0, EFI_MEMORY_UC | kRuntime);
  simfw::AddRuntimeRegion(EfiReservedMemoryType, kReserved, 2, 0x33);
  AddFirmwareRegions();
  const Outcome out = Map(kVirtual32, 2 + 3 + 5 + 1, PtrToPhys(gST));
  ASSERT_EQ(out.status, EFI_SUCCESS);
  EXPECT_EQ(Passed(kMmio)->VirtualStart, kVirtual32);
  EXPECT_EQ(Passed(kReserved)->VirtualStart, 0u);
  EXPECT_FALSE(Passed(kReserved)->Attribute & kRuntime);
  EXPECT_EQ(Passed(kCode)->VirtualStart, kVirtual32 + 0x2000);
  EXPECT_EQ(Passed(kData)->VirtualStart, kVirtual32 + 0x5000);

  EXPECT_EQ(*Find(out.map, EfiMemoryMappedIO, kMmio),
            (Range{EfiMemoryMappedIO, kMmio, 2, kVirtual32, EFI_MEMORY_UC | kRuntime}));
  EXPECT_EQ(*Find(out.map, EfiReservedMemoryType, kReserved), (Range{0, kReserved, 2, 0, EFI_MEMORY_WB}));
  EXPECT_TRUE(AllBytes(kReserved, 2 * kPage, 0x33)) << "reserved memory is not moved";
  ASSERT_NE(Find(out.map, EfiLoaderData, kArea), nullptr) << "the MMIO slot stays part of the area";
  EXPECT_EQ(Find(out.map, EfiLoaderData, kArea)->pages, 2u);
  EXPECT_NE(Find(out.map, EfiRuntimeServicesCode, kArea + 0x2000), nullptr);
  ExpectWellFormed(out.map, out.pagesBefore);
}

// Runtime memory the firmware did not mark runtime gets no slot, so it is not moved (its
// virtual start, 0 here, names no slot) and nothing pointing into it is converted.
TEST_F(RuntimeMapTest, RuntimeMemoryWithoutTheRuntimeMarkStaysWhereItIs) {
  constexpr uint64_t kUnmarked = 0x04200000;
  simfw::AddRuntimeRegion(EfiRuntimeServicesData, kUnmarked, 2, 0x44, EFI_MEMORY_WB);
  AddFirmwareRegions();
  *reinterpret_cast<EFI_SYSTEM_TABLE *>(Physical(kUnmarked + kPage)) = *gST;
  const Outcome out = Map(kVirtual32, RuntimePages() + 1, kUnmarked + kPage);
  ASSERT_EQ(out.status, EFI_SUCCESS);
  EXPECT_EQ(Passed(kUnmarked)->VirtualStart, 0u);
  EXPECT_EQ(Passed(kData)->VirtualStart, kVirtual32 + 0x3000) << "the unmarked region took no slot";
  EXPECT_TRUE(AllBytes(kUnmarked, kPage, 0x44)) << "not moved, not cleared";
  EXPECT_EQ(*Find(out.map, EfiRuntimeServicesData, kUnmarked), (Range{6, kUnmarked, 2, 0, EFI_MEMORY_WB}));
  EXPECT_EQ(out.holder, kUnmarked + kPage) << "a table in it stays where it is";
  ExpectWellFormed(out.map, out.pagesBefore);
}

TEST_F(RuntimeMapTest, AnAreaTooSmallFailsBeforeAnythingMoves) {
  for (const int spare : {-1, 0}) {
    simfw::Reset();
    PoolFree(PoolAlloc(16));
    AddFirmwareRegions();
    const uint64_t exact = RuntimePages();
    const Outcome out = Map(kVirtual32, exact + spare, PtrToPhys(gST));
    if (spare) {
      EXPECT_EQ(out.status, EFI_NO_MAPPING);
      EXPECT_TRUE(simfw::VirtualMapCalls().empty());
      EXPECT_TRUE(AllBytes(kCode, 3 * kPage, kCodeFill));
      EXPECT_TRUE(AllBytes(kData, 5 * kPage, kDataFill));
      EXPECT_TRUE(AllBytes(kArea, (exact - 1) * kPage, 0xAF)) << "the area as the firmware handed it out";
      EXPECT_NE(gST->RuntimeServices, nullptr);
    } else {
      EXPECT_EQ(out.status, EFI_SUCCESS) << "the area exactly as large as the regions";
      EXPECT_TRUE(AllBytes(kArea + 0x3000, 5 * kPage, kDataFill));
    }
  }
}

// The cuts need up to a head and a tail for each region that moves (runtime MMIO in
// between leaves a gap before the next slot) and for the thunk's code. A buffer with less
// room than that fails before the firmware is switched, with every region where it was.
TEST_F(RuntimeMapTest, AMapWithoutRoomForItsCutsFailsBeforeAnythingMoves) {
  struct Case {
    const char *what;
    bool longMode;
    size_t spare;
    EFI_STATUS expected;
  } cases[] = {
      {"32-bit, room for the pieces of two regions", false, 4, EFI_SUCCESS},
      {"32-bit, one descriptor less", false, 3, EFI_BUFFER_TOO_SMALL},
      {"64-bit, two regions, the thunk's region and its code", true, 8, EFI_SUCCESS},
      {"64-bit, one descriptor less", true, 7, EFI_BUFFER_TOO_SMALL},
      {"no room at all", false, 0, EFI_BUFFER_TOO_SMALL},
  };
  for (const Case &c : cases) {
    SetUp();
    AddFirmwareRegions();
    simfw::AddRuntimeRegion(EfiMemoryMappedIO, kCode + 0x10000, 1, 0, EFI_MEMORY_UC | kRuntime);
    if (c.longMode) ASSERT_EQ(PrepareRuntimeThunk(), EFI_SUCCESS) << c.what;
    spare_ = c.spare;
    const Outcome out = Map(c.longMode ? kVirtual64 : kVirtual32, RuntimePages() + 1, PtrToPhys(gST));
    EXPECT_EQ(out.status, c.expected) << c.what;
    EXPECT_LE(out.map.size(), out.countBefore + c.spare) << c.what;
    if (c.expected == EFI_SUCCESS) {
      ExpectWellFormed(out.map, out.pagesBefore);
      continue;
    }
    EXPECT_TRUE(simfw::VirtualMapCalls().empty()) << c.what << ": the firmware was not switched";
    EXPECT_TRUE(AllBytes(kCode, 3 * kPage, kCodeFill) && AllBytes(kData, 5 * kPage, kDataFill)) << c.what;
    EXPECT_EQ(out.map.size(), out.countBefore) << c.what << ": nothing appended";
  }
}

TEST_F(RuntimeMapTest, ARefusedSwitchEndsWithNoMappingAndNothingMoved) {
  AddFirmwareRegions();
  simfw::FailSetVirtualAddressMap(EFI_INVALID_PARAMETER);
  const Outcome out = Map(kVirtual32, RuntimePages() + 1, PtrToPhys(gST));
  EXPECT_EQ(out.status, EFI_NO_MAPPING);
  ASSERT_EQ(simfw::VirtualMapCalls().size(), 1u);
  EXPECT_TRUE(AllBytes(kCode, 3 * kPage, kCodeFill));
  EXPECT_TRUE(AllBytes(kArea, 3 * kPage, 0xAF));
  EXPECT_NE(Find(out.map, EfiRuntimeServicesCode, kCode), nullptr) << "the map is not rewritten";
}

TEST_F(RuntimeMapTest, WithoutRuntimeRegionsThereIsNoSwitchAndNoRuntimeTable) {
  const std::vector<Range> firmware = FirmwareRanges();
  const Outcome out = Map(kVirtual32, 1, PtrToPhys(gST));
  ASSERT_EQ(out.status, EFI_SUCCESS);
  EXPECT_TRUE(simfw::VirtualMapCalls().empty());
  EXPECT_EQ(out.holder, PtrToPhys(gST));
  EXPECT_EQ(gST->RuntimeServices, nullptr);
  EXPECT_EQ(gRT, nullptr);
  EXPECT_EQ(gST->Hdr.CRC32, ZlibCrc(gST, gST->Hdr.HeaderSize)) << "the header sum covers the change";
  EXPECT_EQ(out.map.size(), out.countBefore);
  ExpectWellFormed(out.map, out.pagesBefore);
}

// The system table in runtime data is found again at its slot; its configuration pointer
// and the vendor tables inside moved regions follow, others stay. A 32-bit kernel gets its
// own addresses; a 64-bit one the slots' physical ones, and the 64-bit table on top.
TEST_F(RuntimeMapTest, TheSystemTableAndItsPointersFollowTheirRegions) {
  const EFI_GUID guids[4] = {{1, 0, 0, {}}, {2, 0, 0, {}}, {3, 0, 0, {}}, {4, 0, 0, {}}};
  for (const bool longMode : {false, true}) {
    simfw::Reset();
    PoolFree(PoolAlloc(16));
    AddFirmwareRegions();
    simfw::SetMemoryRange(EfiACPIReclaimMemory, kAcpi, 4, EFI_MEMORY_WB);
    auto *system = reinterpret_cast<EFI_SYSTEM_TABLE *>(Physical(kData + 0x100));
    *system = *gST;
    system->NumberOfTableEntries = 4;
    system->ConfigurationTable = reinterpret_cast<EFI_CONFIGURATION_TABLE *>(Physical(kData + 0x800));
    const uint64_t tables[4] = {kData + 0x1000, kCode + 0x10, kAcpi + 0x20, 0};
    for (int i = 0; i < 4; ++i) system->ConfigurationTable[i] = {guids[i], Physical(tables[i])};
    if (longMode) ASSERT_EQ(PrepareRuntimeThunk(), EFI_SUCCESS);

    // A window whose base has bits 30 and 31 set: the masks, not 32-bit truncation, matter.
    const uint64_t window = 0xFFFFFF80C0000000ULL;
    const uint64_t virtualStart = longMode ? window + kArea : kVirtual32;
    const Outcome out = Map(virtualStart, RuntimePages() + 1, kData + 0x100);
    ASSERT_EQ(out.status, EFI_SUCCESS) << longMode;
    const uint64_t codeSlot = kArea, dataSlot = kArea + 0x3000;
    // What the firmware uses for a moved address: the slot in 64-bit mode, the kernel's address otherwise.
    auto firmware = [&](uint64_t slot) { return longMode ? slot : slot - kArea + kVirtual32; };

    EXPECT_EQ(PtrToPhys(gST), dataSlot + 0x100) << "the loader's system table is the moved copy";
    EXPECT_TRUE(AllBytes(kData, 5 * kPage, 0)) << "the old place is cleared";
    const auto *moved = reinterpret_cast<const EFI_SYSTEM_TABLE *>(Physical(dataSlot + 0x100));
    EXPECT_EQ(PtrToPhys(moved->ConfigurationTable), firmware(dataSlot + 0x800)) << longMode;
    const auto *entries = reinterpret_cast<const EFI_CONFIGURATION_TABLE *>(Physical(dataSlot + 0x800));
    const uint64_t expected[4] = {firmware(dataSlot + 0x1000), firmware(codeSlot + 0x10), kAcpi + 0x20, 0};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(PtrToPhys(entries[i].VendorTable), expected[i]) << longMode << " " << i;

    if (!longMode) {
      EXPECT_EQ(out.holder, dataSlot + 0x100);
      EXPECT_EQ(moved->Hdr.CRC32, ZlibCrc(moved, sizeof *moved));
      continue;
    }
    const RuntimeThunkPlacement thunk = RuntimeThunkWhere();
    const uint64_t dataEnd = PtrToPhys(thunk.data) + thunk.dataPages * kPage;
    EXPECT_EQ(out.holder, dataEnd - kPage - RuntimeThunkTablesBytes(4)) << "the 64-bit table in the moved data area";
    const auto *system64 = reinterpret_cast<const EFI_SYSTEM_TABLE64 *>(Physical(out.holder));
    EXPECT_EQ(system64->Hdr.CRC32, ZlibCrc(system64, 120));
    EXPECT_EQ(system64->NumberOfTableEntries, 4u);
    const auto *entries64 = reinterpret_cast<const EFI_CONFIGURATION_TABLE64 *>(Physical(out.holder) + 240);
    EXPECT_EQ(system64->ConfigurationTable, window + out.holder + 240);
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(GuidEqual(entries64[i].VendorGuid, guids[i]));
      EXPECT_EQ(entries64[i].VendorTable, window + expected[i]) << i;
    }
    const auto *header = reinterpret_cast<const ThunkImageHeader *>(thunk.code);
    EXPECT_EQ(header->systemTableVirtual, window + out.holder);
  }
}

uint8_t ByteSum(const uint8_t *p, size_t n) {
  uint8_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + p[i]);
  return sum;
}

// As on OVMF: the firmware's own system table names a configuration array in runtime data,
// which SetVirtualAddressMap converts to the new address itself; the SMBIOS entry point and
// its structure table lie in runtime data too. For a 32-bit kernel the converted array is
// named by the kernel's address, outside the loader's reach until it is taken through the
// window. Afterwards the entries and the entry point's table address name the moved copies.
TEST_F(RuntimeMapTest, AFirmwareThatConvertsItsOwnPointersIsFollowedThroughTheWindow) {
  const EFI_GUID other = {2, 0, 0, {}};
  const Bytes structures = simfw::SmbiosBuilder().System(Bytes(16, 0x77)).EndOfTable().table;
  for (const bool longMode : {false, true}) {
    simfw::Reset();
    PoolFree(PoolAlloc(16));
    AddFirmwareRegions();
    simfw::SetMemoryRange(EfiACPIReclaimMemory, kAcpi, 4, EFI_MEMORY_WB);
    std::memcpy(Physical(kData + 0x2000), structures.data(), structures.size());
    const Bytes entryPoint = simfw::SmbiosEntryPoint(kData + 0x2000, static_cast<uint16_t>(structures.size()));
    std::memcpy(Physical(kData + 0x1000), entryPoint.data(), entryPoint.size());
    auto *entries = reinterpret_cast<EFI_CONFIGURATION_TABLE *>(Physical(kData + 0x800));
    entries[0] = {EFI_SMBIOS_TABLE_GUID, Physical(kData + 0x1000)};
    entries[1] = {other, Physical(kAcpi + 0x20)};
    const char16_t vendor[] = u"Vendor";
    std::memcpy(Physical(kData + 0x400), vendor, sizeof vendor);
    EFI_SYSTEM_TABLE *st = simfw::SystemTable();
    st->ConfigurationTable = entries;
    st->NumberOfTableEntries = 2;
    st->FirmwareVendor = reinterpret_cast<CHAR16 *>(Physical(kData + 0x400));
    st->Hdr.CRC32 = 0;
    st->Hdr.CRC32 = ZlibCrc(st, st->Hdr.HeaderSize);
    if (longMode) ASSERT_EQ(PrepareRuntimeThunk(), EFI_SUCCESS);

    const uint64_t virtualStart = longMode ? 0xFFFFFF80C0000000ULL + kArea : kVirtual32;
    const Outcome out = Map(virtualStart, RuntimePages() + 1, PtrToPhys(st));
    ASSERT_EQ(out.status, EFI_SUCCESS) << longMode;
    const uint64_t dataSlot = kArea + 0x3000;
    auto firmware = [&](uint64_t slot) { return longMode ? slot : slot - kArea + kVirtual32; };

    EXPECT_EQ(PtrToPhys(st->ConfigurationTable), firmware(dataSlot + 0x800)) << "the firmware's own conversion";
    EXPECT_EQ(PtrToPhys(st->FirmwareVendor), firmware(dataSlot + 0x400));
    EXPECT_TRUE(AllBytes(kData, 5 * kPage, 0));
    const auto *moved = reinterpret_cast<const EFI_CONFIGURATION_TABLE *>(Physical(dataSlot + 0x800));
    EXPECT_EQ(PtrToPhys(moved[0].VendorTable), firmware(dataSlot + 0x1000)) << longMode;
    EXPECT_EQ(PtrToPhys(moved[1].VendorTable), kAcpi + 0x20) << longMode;

    const uint8_t *ep = Physical(dataSlot + 0x1000);
    uint32_t table = 0;
    std::memcpy(&table, ep + 0x18, 4);
    EXPECT_EQ(table, firmware(dataSlot + 0x2000)) << "the structure table is named where it now is";
    EXPECT_EQ(ByteSum(ep, ep[5]), 0) << "the entry point's checksum";
    EXPECT_EQ(ByteSum(ep + 0x10, 15), 0) << "the intermediate checksum";
    EXPECT_EQ(0, std::memcmp(Physical(table & 0x3FFFFFFF), structures.data(), structures.size()));
    if (!longMode) EXPECT_EQ(st->Hdr.CRC32, ZlibCrc(st, st->Hdr.HeaderSize));
  }
}

// A configuration array the firmware keeps outside its runtime regions is neither moved nor
// converted: it is read where it is, even above the kernel's 1 GiB window, and its entries
// that name moved tables follow them.
TEST_F(RuntimeMapTest, AnArrayOutsideTheRuntimeRegionsIsReadWhereItIs) {
  const EFI_GUID guids[2] = {{5, 0, 0, {}}, {6, 0, 0, {}}};
  std::vector<EFI_CONFIGURATION_TABLE> high(1 << 16);  // large enough to be mapped high
  ASSERT_GE(reinterpret_cast<uintptr_t>(high.data()), 0x40000000u) << "the fixture needs an array above 1 GiB";
  for (const bool longMode : {false, true}) {
    simfw::Reset();
    PoolFree(PoolAlloc(16));
    AddFirmwareRegions();
    simfw::SetMemoryRange(EfiACPIReclaimMemory, kAcpi, 4, EFI_MEMORY_WB);
    high[0] = {guids[0], Physical(kData + 0x1000)};
    high[1] = {guids[1], Physical(kAcpi + 0x20)};
    EFI_SYSTEM_TABLE *st = simfw::SystemTable();
    st->ConfigurationTable = high.data();
    st->NumberOfTableEntries = 2;
    if (longMode) ASSERT_EQ(PrepareRuntimeThunk(), EFI_SUCCESS);

    const uint64_t virtualStart = longMode ? 0xFFFFFF80C0000000ULL + kArea : kVirtual32;
    const Outcome out = Map(virtualStart, RuntimePages() + 1, PtrToPhys(st));
    ASSERT_EQ(out.status, EFI_SUCCESS) << longMode;
    const uint64_t dataSlot = kArea + 0x3000;
    const uint64_t moved = longMode ? dataSlot + 0x1000 : dataSlot + 0x1000 - kArea + kVirtual32;
    EXPECT_EQ(st->ConfigurationTable, high.data()) << longMode;
    EXPECT_EQ(PtrToPhys(high[0].VendorTable), moved) << longMode;
    EXPECT_EQ(PtrToPhys(high[1].VendorTable), kAcpi + 0x20) << longMode;
  }
}

// The resume path maps the firmware's map as it comes, without sorting: a firmware that
// lists its regions out of address order gets its slots in that order. Every region still
// has a slot of its own in the area, its contents move there and the system table is found
// again, so a consistent set is handed over; only the order of slots differs from a sorted
// map's.
TEST_F(RuntimeMapTest, AnOutOfOrderMapGetsItsSlotsInMapOrder) {
  AddFirmwareRegions();
  simfw::SetMemoryMapOutOfOrder(true);
  auto *system = reinterpret_cast<EFI_SYSTEM_TABLE *>(Physical(kCode + 0x100));
  *system = *gST;
  UINTN mapSize = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  ASSERT_EQ(gBS->GetMemoryMap(&mapSize, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(descriptorSize, 48u);
  buffer_.assign(mapSize + 4 * descriptorSize, 0);
  mapSize = buffer_.size();
  auto *map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer_.data());
  ASSERT_EQ(gBS->GetMemoryMap(&mapSize, map, &key, &descriptorSize, &version), EFI_SUCCESS);
  ASSERT_EQ(gBS->ExitBootServices(gImageHandle, key), EFI_SUCCESS);
  ASSERT_EQ(KeepRuntimeDescriptors(map, &mapSize, descriptorSize), EFI_SUCCESS);
  ASSERT_EQ(mapSize, 2 * descriptorSize);
  ASSERT_EQ(MemoryDescriptorAt(map, 0, descriptorSize)->PhysicalStart, kData) << "highest first";
  UINT64 holder = kCode + 0x100;
  ASSERT_EQ(MapRuntimeServices(map, &mapSize, buffer_.size(), descriptorSize, version, kArea, 9, kVirtual32, &holder, 0,
                               nullptr),
            EFI_SUCCESS);
  const EFI_MEMORY_DESCRIPTOR *data = MemoryDescriptorAt(map, 0, descriptorSize);
  const EFI_MEMORY_DESCRIPTOR *code = MemoryDescriptorAt(map, 1, descriptorSize);
  EXPECT_EQ(data->PhysicalStart, kArea) << "the first listed takes the first slot";
  EXPECT_EQ(data->VirtualStart, kVirtual32);
  EXPECT_EQ(code->PhysicalStart, kArea + 0x5000);
  EXPECT_EQ(code->VirtualStart, kVirtual32 + 0x5000);
  EXPECT_TRUE(AllBytes(kArea, 5 * kPage, kDataFill));
  EXPECT_TRUE(AllBytes(kArea + 0x5000, 0x100, kCodeFill) && AllBytes(kArea + 0x5200, 3 * kPage - 0x200, kCodeFill))
      << "the code region around the table";
  EXPECT_EQ(holder, kArea + 0x5000 + 0x100) << "the system table moved with its region";
  EXPECT_EQ(reinterpret_cast<const EFI_SYSTEM_TABLE *>(Physical(holder))->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
}

// Old places become free memory, slots become the regions, with the area's other
// attribute bits; a resumed system's map just takes the slots.
TEST_F(RuntimeMapTest, TheMapIsRewrittenOrJustRelocated) {
  for (const BOOLEAN rewrite : {1, 0}) {
    simfw::Reset();
    PoolFree(PoolAlloc(16));
    AddFirmwareRegions();
    const Outcome out = Map(kVirtual32, RuntimePages() + 1, PtrToPhys(gST), rewrite);
    ASSERT_EQ(out.status, EFI_SUCCESS);
    EXPECT_TRUE(AllBytes(kArea, 3 * kPage, kCodeFill)) << "moved";
    EXPECT_TRUE(AllBytes(kArea + 0x3000, 5 * kPage, kDataFill)) << "moved";
    EXPECT_TRUE(AllBytes(kCode, 3 * kPage, 0));
    EXPECT_TRUE(AllBytes(kData, 5 * kPage, 0));
    const Range codeSlot{EfiRuntimeServicesCode, kArea, 3, kVirtual32, EFI_MEMORY_WB | kRuntime};
    const Range dataSlot{EfiRuntimeServicesData, kArea + 0x3000, 5, kVirtual32 + 0x3000, EFI_MEMORY_WB | kRuntime};
    ASSERT_NE(Find(out.map, EfiRuntimeServicesCode, kArea), nullptr) << int(rewrite);
    EXPECT_EQ(*Find(out.map, EfiRuntimeServicesCode, kArea), codeSlot);
    EXPECT_EQ(*Find(out.map, EfiRuntimeServicesData, kArea + 0x3000), dataSlot);
    if (rewrite) {
      EXPECT_EQ(*Find(out.map, EfiConventionalMemory, kCode), (Range{7, kCode, 3, 0, EFI_MEMORY_WB}));
      EXPECT_EQ(*Find(out.map, EfiConventionalMemory, kData), (Range{7, kData, 5, 0, EFI_MEMORY_WB}));
      EXPECT_EQ(*Find(out.map, EfiLoaderData, kArea + 0x8000), (Range{2, kArea + 0x8000, 1, 0, EFI_MEMORY_WB}))
          << "the rest of the area";
      EXPECT_LE(out.map.size(), out.countBefore + 2 + 1) << "one piece per region and one more at most";
      ExpectWellFormed(out.map, out.pagesBefore);
    } else {
      EXPECT_EQ(out.map.size(), out.countBefore);
      EXPECT_EQ(Find(out.map, EfiRuntimeServicesCode, kCode), nullptr);
    }
  }
}

// ---- the whole flow, as the boot-arguments step drives it -----------------------------------

KernelImageInfo PlaceKernel() {
  FileHandle file = machotest::MemoryFile(machotest::Write(machotest::SampleKernel()));
  KernelImageInfo info = {};
  EXPECT_EQ(LoadMachO(&file, &info), EFI_SUCCESS);
  FileClose(&file);
  return info;
}

TEST_F(RuntimeMapTest, AKernelFindsTheFirmwareInItsWindowThroughThe64BitTables) {
  AddFirmwareRegions();
  simfw::AddRuntimeRegion(EfiMemoryMappedIO, 0xFED00000, 1, 0, EFI_MEMORY_UC | kRuntime);
  simfw::SetMemoryRange(EfiACPIReclaimMemory, kAcpi, 4, EFI_MEMORY_WB);
  simfw::AddConfigurationTable(EFI_ACPI_20_TABLE_GUID, Physical(kAcpi));
  simfw::AddConfigurationTable(EFI_SMBIOS_TABLE_GUID, Physical(kData + 0x200));
  ASSERT_EQ(PrepareRuntimeThunk(), EFI_SUCCESS);  // at start
  const RuntimeThunkPlacement before = RuntimeThunkWhere();
  const KernelImageInfo kernel = PlaceKernel();

  // Sizing: the runtime pages, then the area after the kernel and a map buffer with room.
  EFI_MEMORY_DESCRIPTOR *sizing = nullptr;
  UINTN size = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  ASSERT_EQ(GetMemoryMapWithRetry(&sizing, &size, &key, &descriptorSize, &version), EFI_SUCCESS);
  UINT64 runtimePages = 0;
  const UINTN runtimeDescriptors = CountRuntimePages(sizing, size, descriptorSize, &runtimePages);
  PoolFree(sizing);
  EXPECT_EQ(runtimeDescriptors, 4u) << "the thunk's code and data pages make one runtime-data region";
  UINT64 areaSize = (runtimePages + 1) * kPage, areaVirtual = 0;
  const UINT64 area = KernelMemoryAlloc(&areaSize, &areaVirtual);
  ASSERT_NE(area, 0u);
  EXPECT_EQ(areaVirtual, kernel.highVirtual) << "right after the kernel";
  UINT64 capacity = size + (runtimeDescriptors + 1) * descriptorSize + 512, mapVirtual = 0;
  auto *map = static_cast<EFI_MEMORY_DESCRIPTOR *>(PhysToPtr(KernelMemoryAlloc(&capacity, &mapVirtual)));
  ASSERT_NE(map, nullptr);
  UINTN mapSize = static_cast<UINTN>(capacity);
  ASSERT_EQ(gBS->GetMemoryMap(&mapSize, map, &key, &descriptorSize, &version), EFI_SUCCESS);
  const UINTN countBefore = mapSize / descriptorSize;
  ASSERT_EQ(gBS->ExitBootServices(gImageHandle, key), EFI_SUCCESS);
  FirmwareRefsForgetBootServices();  // as the loader does at once
  simfw::ClearConsole();

  SortMemoryMap(map, mapSize, descriptorSize);
  UINT64 holder = PtrToPhys(gST);
  ASSERT_EQ(MapRuntimeServices(map, &mapSize, static_cast<UINTN>(capacity), descriptorSize, version, area,
                               runtimePages + 1, areaVirtual, &holder, 1, &kernel),
            EFI_SUCCESS);
  SortMemoryMap(map, mapSize, descriptorSize);
  EXPECT_LE(mapSize, static_cast<UINTN>(capacity)) << "the spare room held the pieces";
  EXPECT_LE(mapSize / descriptorSize, countBefore + runtimeDescriptors + 3)
      << "one piece per region, two for the thunk's code";

  // The thunk followed the firmware's conversion to its slots in the area.
  const RuntimeThunkPlacement thunk = RuntimeThunkWhere();
  ASSERT_EQ(simfw::ConvertPointerCalls().size(), 2u);
  for (const simfw::ConvertPointerCall &c : simfw::ConvertPointerCalls()) {
    EXPECT_EQ(c.disposition, 4u);
    EXPECT_EQ(c.status, EFI_SUCCESS);
  }
  EXPECT_EQ(simfw::ConvertPointerCalls()[0].before, PtrToPhys(before.code));
  EXPECT_EQ(simfw::ConvertPointerCalls()[0].after, PtrToPhys(thunk.code));
  EXPECT_EQ(simfw::ConvertPointerCalls()[1].after, PtrToPhys(thunk.data));
  const uint64_t code = PtrToPhys(thunk.code), data = PtrToPhys(thunk.data);
  for (uint64_t p : {code, data}) EXPECT_TRUE(p >= area && p < area + areaSize) << std::hex << p;
  EXPECT_TRUE(AllBytes(PtrToPhys(before.code), kPage, 0)) << "the thunk's first place is cleared";

  // What the kernel reads: the 64-bit system table and runtime table, both summed.
  const uint64_t window = areaVirtual - area;
  EXPECT_EQ(window, kHigh);
  const auto *system64 = reinterpret_cast<const EFI_SYSTEM_TABLE64 *>(Physical(holder));
  EXPECT_EQ(system64->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(system64->Hdr.CRC32, ZlibCrc(system64, 120));
  EXPECT_EQ(system64->NumberOfTableEntries, 2u);
  const auto *runtime64 =
      reinterpret_cast<const EFI_RUNTIME_SERVICES64 *>(Physical(system64->RuntimeServices - window));
  EXPECT_EQ(runtime64->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
  EXPECT_EQ(runtime64->Hdr.CRC32, ZlibCrc(runtime64, 120));
  EXPECT_EQ(runtime64->GetVariable, window + code + Load32(ThunkImageBytes() + THUNK_SLOT_GET_VARIABLE));
  EXPECT_EQ(runtime64->ResetSystem, window + code + Load32(ThunkImageBytes() + THUNK_SLOT_RESET_SYSTEM));
  const auto *entries64 =
      reinterpret_cast<const EFI_CONFIGURATION_TABLE64 *>(Physical(system64->ConfigurationTable - window));
  EXPECT_EQ(entries64[0].VendorTable, window + kAcpi) << "ACPI memory stays where it is";
  EXPECT_EQ(entries64[1].VendorTable, window + area + 0x3000 + 0x200) << "runtime data moved with its region";

  // The moved thunk: the firmware's table over its header, then its fields.
  const auto *header = reinterpret_cast<const ThunkImageHeader *>(thunk.code);
  EXPECT_EQ(0, std::memcmp(header->firmwareTable, gRT, 72));
  EXPECT_EQ(header->scratchVirtual, window + data + thunk.dataPages * kPage - kPage);
  EXPECT_EQ(header->systemTableVirtual, window + holder);
  EXPECT_EQ(header->idlePml4Variable, machotest::kBase + machotest::kIdlePml4Offset);
  EXPECT_EQ(0, std::memcmp(static_cast<const uint8_t *>(thunk.code) + THUNK_ARGUMENT_LISTS,
                           ThunkImageBytes() + THUNK_ARGUMENT_LISTS, ThunkImageSize() - THUNK_ARGUMENT_LISTS));
  EXPECT_EQ(simfw::ConsoleText(), "") << "no console after the exit";
  EXPECT_FALSE(simfw::GetVariable(u"IdlePML4", LOADER_VENDOR_VARIABLE_GUID)) << "published before the exit, not here";

  // The kernel's map: ordered, no overlaps, every runtime region in the area at its window address.
  std::vector<Range> ranges;
  for (UINTN i = 0; i < mapSize / descriptorSize; ++i)
    ranges.push_back(FromDescriptor(*MemoryDescriptorAt(map, i, descriptorSize)));
  for (size_t i = 1; i < ranges.size(); ++i) EXPECT_LE(ranges[i - 1].End(), ranges[i].start) << ranges[i];
  size_t inArea = 0;
  for (const Range &r : ranges) {
    if (!(r.attribute & kRuntime)) continue;
    EXPECT_EQ(r.virtualStart & ~0x3FFFFFFFull, window) << r;
    if (r.type == EfiMemoryMappedIO) {
      EXPECT_EQ(r.start, 0xFED00000u);
      continue;
    }
    EXPECT_EQ(r.virtualStart, window + r.start) << r;
    EXPECT_TRUE(r.start >= area && r.End() <= area + areaSize) << r;
    ++inArea;
  }
  EXPECT_EQ(inArea, 4u) << "two firmware regions and the thunk's two";
  const Range *thunkCode = Find(ranges, 5, code);
  ASSERT_NE(thunkCode, nullptr) << "the kernel maps the thunk's code as code";
  EXPECT_EQ(thunkCode->pages, thunk.codePages);
  ASSERT_NE(Find(ranges, 6, data), nullptr);
  EXPECT_EQ(Find(ranges, 6, data)->pages, thunk.dataPages);
}

}  // namespace
