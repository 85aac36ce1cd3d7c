// Finishing the record: the command line, the flattened tree in kernel memory, the final
// memory map taken with retries while the firmware's map changes, the exit from boot
// services, the ACPI global area and the runtime mapping; and what a failure leaves.
#include <algorithm>
#include <stdexcept>

#include "state/boot_mode.h"
#include "display/builtin_pictures.h"
#include "firmware/firmware_refs.h"
#include "machine/platform_variables.h"
#include "efi/efi_system_table64.h"
#include "loader/runtime_thunk.h"
#include "unlock/unlock_state.h"
#include "tests/handoff/boot_args_fixture.h"

namespace {

using namespace boot_args_test;

// Free memory far from the kernel range and from the firmware's top-down allocations.
constexpr uint64_t kScratch = 0x04000000;

class BootArgsFinalizeTest : public BootArgsFixture {
 protected:
  void SetUp() override { Restart(); }
  void Restart(uint64_t kernelVirtual = kKernelVirtual) {
    BootArgsFixture::Restart(kernelVirtual);
    painted = 0;
    ASSERT_EQ(PrepareRuntimeThunk(), EFI_SUCCESS);
    ASSERT_EQ(Create(), EFI_SUCCESS);
    ASSERT_EQ(BootArgsSetCsrConfig(args), EFI_SUCCESS);
  }
  EFI_STATUS Finalize(const char *commandLine = " -v") {
    UINT64 low = 0;
    GetKernelPhysicalRange(&low, &topBefore);
    return BootArgsFinalize(args, commandLine, deviceHandle, &kernel);
  }
  // Each call paints one more reserved page into free memory: two more descriptors.
  void Grow(int descriptorsTimesHalf = 1) {
    for (int i = 0; i < descriptorsTimesHalf; ++i) {
      simfw::SetMemoryRange(EfiReservedMemoryType, kScratch + painted * 2 * EFI_PAGE_SIZE, 1, EFI_MEMORY_UC);
      ++painted;
    }
  }
  UINT64 KernelTop() const {
    UINT64 low = 0, top = 0;
    GetKernelPhysicalRange(&low, &top);
    return top;
  }
  std::vector<EFI_MEMORY_DESCRIPTOR> RecordedMap() const {
    std::vector<EFI_MEMORY_DESCRIPTOR> out;
    for (UINT32 at = 0; at + args->memoryMapDescriptorSize <= args->memoryMapSize;
         at += args->memoryMapDescriptorSize) {
      EFI_MEMORY_DESCRIPTOR d;
      std::memcpy(&d, PhysToPtr(args->memoryMapAddress + at), sizeof d);
      out.push_back(d);
    }
    return out;
  }
  static UINT64 Pages(UINT64 bytes) { return (bytes + 0xFFF) & ~0xFFFull; }
  // The display's failure records come first: the colour table, then the packed logo.
  static UINT64 ColourTableBytes() { return Pages(768); }
  static UINT64 DisplayRecordBytes() { return ColourTableBytes() + Pages(32 + BuiltInLogo(false, false).packedSize); }
  // The tree's block in kernel memory sits right above the display records.
  UINT64 TreeStart() const { return topBefore + DisplayRecordBytes(); }
  UINT64 TreeTop() const { return TreeStart() + Pages(args->deviceTreeLength); }

  KernelImageInfo kernel = {};
  UINT64 topBefore = 0;
  int painted = 0;
};

TEST_F(BootArgsFinalizeTest, FinishesTheRecordAndLeavesBootServices) {
  simfw::AddRuntimeRegion(EfiRuntimeServicesData, 0x05000000, 3, 0x5A);
  ASSERT_EQ(Finalize(), EFI_SUCCESS);
  EXPECT_EQ(gBS, nullptr) << "the boot-services table is forgotten";
  EXPECT_EQ(simfw::SystemTable()->BootServices, nullptr) << "and the firmware has left them";

  EXPECT_STREQ(args->commandLine, " -v");
  EXPECT_EQ(args->deviceTreeAddress, TreeStart());
  EXPECT_GT(args->deviceTreeLength, 0u);
  EXPECT_EQ(args->kernelAddress, kKernelPhysical);
  EXPECT_EQ(args->kernelAddress + args->kernelSize, KernelTop());
  EXPECT_EQ(args->memoryMapDescriptorVersion, 1u);
  EXPECT_EQ(args->memoryMapDescriptorSize, 48u) << "the firmware's size, not the 40 defined bytes";
  EXPECT_EQ(args->memoryMapSize % args->memoryMapDescriptorSize, 0u);
  EXPECT_GE(args->memoryMapAddress, TreeTop()) << "the map is kernel memory above the tree";

  // The area holds the thunk's code and data and the region above, and one page more.
  UINT64 runtimePages = 3;
  const RuntimeThunkPlacement thunk = RuntimeThunkWhere();
  runtimePages += thunk.codePages + thunk.dataPages;
  EXPECT_EQ(args->runtimePageCount, runtimePages + 1);
  EXPECT_EQ(args->runtimePageStart, TreeTop() / EFI_PAGE_SIZE) << "the area follows the tree";
  EXPECT_EQ(args->runtimeVirtualPageStart, (0xFFFFFF8000000000ull | TreeTop()) / EFI_PAGE_SIZE);
  EXPECT_GE(args->memoryMapAddress, (args->runtimePageStart + args->runtimePageCount) * EFI_PAGE_SIZE);
  const uint64_t areaStart = args->runtimePageStart * EFI_PAGE_SIZE;
  EXPECT_GE(args->systemTableAddress, areaStart) << "a 64-bit kernel gets the thunk's table, moved with it";
  EXPECT_LT(args->systemTableAddress, areaStart + args->runtimePageCount * EFI_PAGE_SIZE);

  // The final map is ordered, and the moved region is runtime memory inside the area.
  const std::vector<EFI_MEMORY_DESCRIPTOR> map = RecordedMap();
  bool movedRegionFound = false;
  for (size_t i = 0; i < map.size(); ++i) {
    if (i) EXPECT_LE(map[i - 1].PhysicalStart, map[i].PhysicalStart);
    if (map[i].Type == EfiRuntimeServicesData && map[i].NumberOfPages == 3 && map[i].PhysicalStart >= areaStart &&
        (map[i].Attribute & EFI_MEMORY_RUNTIME)) {
      movedRegionFound = true;
      EXPECT_EQ(map[i].VirtualStart, 0xFFFFFF8000000000ull | map[i].PhysicalStart);
      EXPECT_EQ(*static_cast<const uint8_t *>(PhysToPtr(map[i].PhysicalStart)), 0x5A);
    }
    if (map[i].PhysicalStart == 0x05000000) EXPECT_EQ(map[i].Type, EfiConventionalMemory) << "the old place is free";
  }
  EXPECT_TRUE(movedRegionFound);
  EXPECT_EQ(AddMemoryMapEntry("RAMDisk", 0x1000, 0x1000), EFI_NOT_READY) << "the tree is gone";
}

TEST_F(BootArgsFinalizeTest, DtDumpReadsTheFinishedRecordAndTree) {
  ASSERT_EQ(Finalize(" -v rd=md0"), EFI_SUCCESS);
  const Bytes record = BytesAt(PtrToPhys(args), sizeof(BootArgs));
  const Bytes tree = BytesAt(args->deviceTreeAddress, args->deviceTreeLength);
  const DumpRun run = DtDump(record, tree);
  EXPECT_EQ(run.status, 0) << run.out;
  char line[128];
  std::snprintf(line, sizeof line, "deviceTreeLength = %u\n", args->deviceTreeLength);
  for (const std::string &expected :
       {std::string("version = 2\n"), std::string("addressBits = 64\n"), std::string("flags = 0x0009\n"),
        std::string("commandLine = \" -v rd=md0\"\n"), std::string("kernelAddress = 0x00200000\n"),
        std::string("csrActiveConfig = 0x00000000\n"), std::string("csrCapabilities = 0x000000ff\n"),
        std::string("memoryMapDescriptorVersion = 1\n"), std::string(line),
        std::string("    boot-args = \" -v rd=md0\";\n"), std::string("  compatible = \"ACPI\";\n"),
        std::string("    booter-name = \"dida.zur\" (no NUL);\n"), std::string("  efi {\n"),
        std::string("    memory-map {\n")})
    EXPECT_NE(run.out.find(expected), std::string::npos) << expected << run.out;
}

TEST_F(BootArgsFinalizeTest, TheCommandLineIsCutAt1023Characters) {
  struct Case {
    const char *what;
    std::string line;
    bool null;
    size_t kept;
  } cases[] = {
      {"empty", "", false, 0},
      {"none", "", true, 0},
      {"1023", std::string(1023, 'a'), false, 1023},
      {"1024", std::string(1024, 'b'), false, 1023},
      {"1500", std::string(1500, 'c'), false, 1023},
  };
  for (const Case &c : cases) {
    Restart();
    ASSERT_EQ(BootArgsFinalize(args, c.null ? nullptr : c.line.c_str(), deviceHandle, &kernel), EFI_SUCCESS) << c.what;
    EXPECT_EQ(std::string(args->commandLine), c.line.substr(0, c.kept)) << c.what;
    const FlatNode tree = ParseFlat(BytesAt(args->deviceTreeAddress, args->deviceTreeLength));
    const FlatNode *chosen = tree.Path("chosen");
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(AsText(chosen->Prop("boot-args")), WithNul(c.line.substr(0, c.kept))) << c.what;
  }
}

TEST_F(BootArgsFinalizeTest, TheLatePropertiesAreInTheFlattenedTree) {
  ASSERT_EQ(Finalize(), EFI_SUCCESS);
  const FlatNode tree = ParseFlat(BytesAt(args->deviceTreeAddress, args->deviceTreeLength));
  EXPECT_NE(tree.Path("efi/runtime-services"), nullptr);
  EXPECT_NE(tree.Path("efi/configuration-table"), nullptr);
  ASSERT_NE(tree.Path("efi"), nullptr);
  EXPECT_EQ(AsText(tree.Path("efi")->Prop("firmware-abi")), WithNul("EFI64"));
  ASSERT_NE(tree.Path("chosen"), nullptr);
  EXPECT_NE(tree.Path("chosen")->Prop("random-seed"), nullptr);
  ASSERT_NE(tree.Path("chosen/memory-map"), nullptr);
  // The display's part: no screen here, so a text display without video, and the failure records.
  EXPECT_NE(tree.Path("chosen/memory-map")->Prop("FailedCLUT"), nullptr);
  EXPECT_NE(tree.Path("chosen/memory-map")->Prop("FailedImage"), nullptr);
  EXPECT_EQ(args->video.displayMode, 2u);
  EXPECT_EQ(args->video.baseAddress, 0u);
}

// The map the loader takes grows before some of its reads: each such read fails and the
// next attempt takes a fresh size; the fifth failure ends the boot with boot services kept.
TEST_F(BootArgsFinalizeTest, TheMapIsTakenAgainWhenItGrows) {
  for (int grownReads = 0; grownReads <= 5; ++grownReads) {
    Restart();
    // Calls 0 and 1 size the runtime area; the final attempts follow in pairs.
    simfw::OnGetMemoryMap([this, grownReads](int call, bool withBuffer) -> std::optional<EFI_STATUS> {
      if (call >= 2 && withBuffer && (call - 2) / 2 < grownReads) Grow();
      return std::nullopt;
    });
    const EFI_STATUS status = Finalize();
    if (grownReads < 5) {
      EXPECT_EQ(status, EFI_SUCCESS) << grownReads;
      EXPECT_EQ(simfw::GetMemoryMapCalls(), 2 + 2 * (grownReads + 1)) << grownReads;
      EXPECT_EQ(gBS, nullptr) << grownReads;
      continue;
    }
    EXPECT_EQ(status, EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(simfw::GetMemoryMapCalls(), 2 + 2 * 5) << "no sixth attempt";
    EXPECT_NE(gBS, nullptr) << "boot services stay";
    EXPECT_EQ(KernelTop(), TreeTop()) << "the runtime area and the map buffer are given back";
  }
}

TEST_F(BootArgsFinalizeTest, AMapThatOutgrowsTheBufferGetsALargerOne) {
  bool grown = false;
  simfw::OnGetMemoryMap([this, &grown](int call, bool withBuffer) -> std::optional<EFI_STATUS> {
    // Before the first final sizing: 60 descriptors more than the runtime area was sized for.
    if (call == 2 && !withBuffer && !grown) {
      Grow(30);
      grown = true;
    }
    return std::nullopt;
  });
  ASSERT_EQ(Finalize(), EFI_SUCCESS);
  EXPECT_EQ(simfw::GetMemoryMapCalls(), 4) << "the replacement is taken in the same attempt";
  EXPECT_GE(args->memoryMapSize, 60 * sizeof(EFI_MEMORY_DESCRIPTOR));
  const std::vector<EFI_MEMORY_DESCRIPTOR> map = RecordedMap();
  size_t reserved = 0;
  for (const auto &d : map) reserved += d.Type == EfiReservedMemoryType && d.PhysicalStart >= kScratch;
  EXPECT_EQ(reserved, 30u);
  // The replacement took the old buffer's place at the top of kernel memory.
  EXPECT_EQ(args->memoryMapAddress, (args->runtimePageStart + args->runtimePageCount) * EFI_PAGE_SIZE);
  EXPECT_GE(KernelTop() - args->memoryMapAddress, args->memoryMapSize) << "the buffer holds the final map";
}

// Runtime descriptors that appear after the area was sized (here reserved ranges marked
// runtime, which get no slot) each count for two pieces of room: a map taken with less room
// after it than its own runtime descriptors need is taken again into a larger buffer.
TEST_F(BootArgsFinalizeTest, TheRoomAfterTheMapFollowsTheRuntimeDescriptorsOfTheMapTaken) {
  constexpr int kAdded = 60;
  simfw::OnGetMemoryMap([](int call, bool withBuffer) -> std::optional<EFI_STATUS> {
    if (call == 2 && !withBuffer)
      for (int i = 0; i < kAdded; ++i)
        simfw::SetMemoryRange(EfiReservedMemoryType, kScratch + 2 * i * EFI_PAGE_SIZE, 1, EFI_MEMORY_RUNTIME);
    return std::nullopt;
  });
  ASSERT_EQ(Finalize(), EFI_SUCCESS);
  const std::vector<simfw::MemoryRange> taken = simfw::MemoryMap();
  const uint64_t runtime = std::count_if(
      taken.begin(), taken.end(), [](const simfw::MemoryRange &r) { return (r.attribute & EFI_MEMORY_RUNTIME) != 0; });
  EXPECT_GE(runtime, uint64_t{kAdded});
  // Two pieces for each runtime descriptor and four besides, typed from the promise.
  EXPECT_GE(KernelTop() - args->memoryMapAddress, (taken.size() + 2 * runtime + 4) * 48)
      << "the map's block holds the map taken and the room for its cuts";
}

TEST_F(BootArgsFinalizeTest, FirmwareAnswersThatEndTheBoot) {
  struct Case {
    const char *what;
    int call;
    EFI_STATUS answer;
    EFI_STATUS expected;
  } cases[] = {
      {"sizing answers an error", 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
      {"sizing claims success with no room", 2, EFI_SUCCESS, EFI_DEVICE_ERROR},
      {"the runtime sizing fails", 0, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},
      // The read claims success without a map key: the exit refuses the stale key.
      {"the exit refuses the key", 3, EFI_SUCCESS, EFI_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    Restart();
    simfw::OnGetMemoryMap([c](int call, bool) -> std::optional<EFI_STATUS> {
      if (call == c.call) return c.answer;
      return std::nullopt;
    });
    EXPECT_EQ(Finalize(), c.expected) << c.what;
    EXPECT_NE(gBS, nullptr) << c.what;
    EXPECT_EQ(KernelTop(), TreeTop()) << c.what;
    void *pool = nullptr;
    EXPECT_NO_THROW(simfw::SystemTable()->BootServices->AllocatePool(EfiLoaderData, 8, &pool)) << c.what;
  }
}

TEST_F(BootArgsFinalizeTest, TheAcpiGlobalAreaIsReservedInTheFinalMap) {
  const uint64_t area = kScratch + 0x100000 + 0x1800;  // in the middle of free memory, not page-aligned
  Bytes holder(32, 0);
  simfw::PutLe(holder, 24, area, 8);
  simfw::SetVariable(u"FirmwareFeatures", PLATFORM_VENDOR_VARIABLE_GUID, 6, Le(0, 4));
  simfw::SetVariable(u"FirmwareFeaturesMask", PLATFORM_VENDOR_VARIABLE_GUID, 6, Le(0xFFFFFFFF, 4));
  constexpr uint64_t kHolder = 0x06000000;  // a page of ACPI NVS
  uint8_t *page = simfw::AddRuntimeRegion(EfiACPIMemoryNVS, kHolder, 1, 0, EFI_MEMORY_WB);
  std::memcpy(page, holder.data(), holder.size());
  simfw::SetVariable(u"AcpiGlobalVariable", ACPI_GLOBAL_VARIABLE_GUID, 6, Le(kHolder, 4));
  // BootArgsCreate read the features before they were set: read them as it would have.
  ReadFirmwareFeatures();
  ASSERT_EQ(Finalize(), EFI_SUCCESS);
  bool reserved = false;
  for (const auto &d : RecordedMap())
    if (d.Type == EfiACPIMemoryNVS && d.PhysicalStart == (area & ~0xFFFull) && d.NumberOfPages == 5)
      reserved = true;  // 0x800 + 0x4000 bytes, rounded up to pages
  EXPECT_TRUE(reserved);
}

// After an unlock the record names the key store: here the KEK alone, in a block of its
// own ahead of everything else the hand-off puts in kernel memory.
TEST_F(BootArgsFinalizeTest, AnUnlockedVolumeHandsTheKeyStoreOver) {
  const uint8_t kek[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  UnlockState &state = UnlockStateMutable();
  state.unlocked = true;
  state.kekIdent = "00112233-4455-6677-8899-AABBCCDDEEFF";
  state.kekLength = sizeof kek;
  std::memcpy(state.kek, kek, sizeof kek);
  BootModeUpdate(BOOT_MODE_VOLUME_UNLOCKED, 0);
  ASSERT_EQ(Finalize(), EFI_SUCCESS);
  EXPECT_EQ(args->keyStoreAddress, topBefore);
  ASSERT_EQ(args->keyStoreSize, 48u + sizeof kek);
  const Bytes record = BytesAt(args->keyStoreAddress, args->keyStoreSize);
  const Bytes header = {0,    0,    0,    0,    1,    0,    0,    0,    2,    0,    0,    0,    0x00, 0x11,
                        0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(Bytes(record.begin(), record.begin() + header.size()), header) << "last record, KEK, its identifier";
  EXPECT_EQ(Bytes(record.begin() + 48, record.end()), Bytes(kek, kek + sizeof kek));
}

TEST_F(BootArgsFinalizeTest, AnUnlockedVolumeWithoutKeysHandsNoStoreOver) {
  BootModeUpdate(BOOT_MODE_VOLUME_UNLOCKED, 0);
  ASSERT_EQ(Finalize(), EFI_SUCCESS);
  EXPECT_EQ(args->keyStoreAddress, 0u);
  EXPECT_EQ(args->keyStoreSize, 0u);
}

// Every allocation in turn fails: until the exit nothing is lost but the display records
// and the flattened tree, which already belong to the record.
TEST_F(BootArgsFinalizeTest, AllocationFailuresEndTheBootBeforeTheExit) {
  bool succeeded = false;
  int failures = 0;
  for (int allowed = 0; allowed < 400 && !succeeded; ++allowed) {
    Restart();
    simfw::FailAllocationsAfter(allowed);
    const EFI_STATUS status = Finalize();
    simfw::FailAllocationsAfter(-1);
    if (status == EFI_SUCCESS) {
      succeeded = true;
      continue;
    }
    ++failures;
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES) << allowed;
    EXPECT_NE(gBS, nullptr) << allowed;
    if (args->deviceTreeAddress)
      EXPECT_EQ(KernelTop(), TreeTop()) << allowed;
    else
      // The display records handed out before the failure stay with the kernel.
      EXPECT_TRUE(KernelTop() == topBefore || KernelTop() == topBefore + ColourTableBytes() ||
                  KernelTop() == TreeStart())
          << allowed;
  }
  EXPECT_TRUE(succeeded);
  EXPECT_GT(failures, 3);
}

TEST_F(BootArgsFinalizeTest, AThirtyTwoBitKernelSeesTheAreaWhereItIs) {
  Restart(0x00200000);
  EXPECT_EQ(args->addressBits, 32);
  ASSERT_EQ(Finalize(), EFI_SUCCESS);
  EXPECT_EQ(args->runtimeVirtualPageStart, args->runtimePageStart);
  const uint64_t areaStart = args->runtimePageStart * EFI_PAGE_SIZE;
  for (const auto &d : RecordedMap())
    if (d.Attribute & EFI_MEMORY_RUNTIME) {
      EXPECT_GE(d.PhysicalStart, areaStart);
      EXPECT_EQ(d.VirtualStart, d.PhysicalStart) << "no window offset for a 32-bit kernel";
    }
}

// As on OVMF: the configuration array, the SMBIOS entry point and its structure table and
// the runtime services table lie in runtime data, and the firmware converts its system
// table's pointers itself. After the move every address the kernel is given (the
// configuration entry, the entry point's table address, the tree's "table" values) names
// the moved copy of what it named before, for a 64-bit and a 32-bit kernel.
TEST_F(BootArgsFinalizeTest, AfterTheMoveTheKernelsAddressesNameTheMovedTables) {
  constexpr uint64_t kRegion = 0x05000000;
  const Bytes structures = simfw::SmbiosBuilder().System(Bytes(16, 0x77)).EndOfTable().table;
  for (const bool longMode : {true, false}) {
    Restart(longMode ? kKernelVirtual : 0x00200000);
    uint8_t *region = simfw::AddRuntimeRegion(EfiRuntimeServicesData, kRegion, 4, 0x5A);
    std::memcpy(region + 0x2000, structures.data(), structures.size());
    const Bytes entryPoint = simfw::SmbiosEntryPoint(kRegion + 0x2000, static_cast<uint16_t>(structures.size()));
    std::memcpy(region + 0x1000, entryPoint.data(), entryPoint.size());
    auto *entries = reinterpret_cast<EFI_CONFIGURATION_TABLE *>(region + 0x800);
    entries[0] = {EFI_SMBIOS_TABLE_GUID, region + 0x1000};
    auto *runtime = reinterpret_cast<EFI_RUNTIME_SERVICES *>(region + 0x3000);
    *runtime = *gRT;
    EFI_SYSTEM_TABLE *st = simfw::SystemTable();
    st->ConfigurationTable = entries;
    st->NumberOfTableEntries = 1;
    st->RuntimeServices = runtime;
    ASSERT_EQ(Finalize(), EFI_SUCCESS) << longMode;

    uint64_t slot = 0;
    for (const auto &d : RecordedMap())
      if (d.Type == EfiRuntimeServicesData && d.NumberOfPages == 4 && (d.Attribute & EFI_MEMORY_RUNTIME))
        slot = d.PhysicalStart;
    ASSERT_NE(slot, 0u) << longMode;
    ASSERT_NE(slot, kRegion) << "the region moved";
    // A 64-bit kernel is handed the slots' physical addresses, a 32-bit one (with its
    // window at 0) the same.
    uint64_t entryTable = 0;
    if (longMode) {
      const auto *system64 = static_cast<const EFI_SYSTEM_TABLE64 *>(PhysToPtr(args->systemTableAddress));
      ASSERT_EQ(system64->NumberOfTableEntries, 1u);
      const auto *entries64 =
          static_cast<const EFI_CONFIGURATION_TABLE64 *>(PhysToPtr(system64->ConfigurationTable & 0x3FFFFFFF));
      entryTable = entries64[0].VendorTable & 0x3FFFFFFF;
    } else {
      const auto *system = static_cast<const EFI_SYSTEM_TABLE *>(PhysToPtr(args->systemTableAddress));
      ASSERT_EQ(PtrToPhys(system->ConfigurationTable), slot + 0x800);
      entryTable = PtrToPhys(static_cast<const EFI_CONFIGURATION_TABLE *>(PhysToPtr(slot + 0x800))[0].VendorTable);
    }
    EXPECT_EQ(entryTable, slot + 0x1000) << longMode;
    const uint8_t *ep = static_cast<const uint8_t *>(PhysToPtr(slot + 0x1000));
    EXPECT_EQ(0, std::memcmp(ep, "_SM_", 4));
    EXPECT_EQ(Le32(ep + 0x18), slot + 0x2000) << longMode;
    EXPECT_EQ(0, std::memcmp(PhysToPtr(Le32(ep + 0x18)), structures.data(), structures.size()));

    const FlatNode tree = ParseFlat(BytesAt(args->deviceTreeAddress, args->deviceTreeLength));
    const FlatNode *smbios = tree.Path("efi/configuration-table/EB9D2D31-2D88-11D3-9A16-0090273FC14D");
    ASSERT_NE(smbios, nullptr);
    const size_t width = longMode ? 8 : 4;
    EXPECT_EQ(*smbios->Prop("table"), Le(slot + 0x1000, width)) << longMode;
    EXPECT_EQ(*tree.Path("efi/runtime-services")->Prop("table"), Le(slot + 0x3000, width)) << longMode;
    EXPECT_EQ(static_cast<const EFI_RUNTIME_SERVICES *>(PhysToPtr(slot + 0x3000))->Hdr.Signature,
              EFI_RUNTIME_SERVICES_SIGNATURE);
  }
}

// A firmware that lists its map out of address order (OVMF does): the hand-off orders it
// before slots are given, so the regions keep their order inside the area, and the kernel
// gets an ordered map.
TEST_F(BootArgsFinalizeTest, AnOutOfOrderFirmwareMapIsOrderedBeforeTheSlotsAreGiven) {
  simfw::AddRuntimeRegion(EfiRuntimeServicesData, 0x05000000, 3, 0x5A);
  simfw::AddRuntimeRegion(EfiRuntimeServicesData, 0x05100000, 2, 0x6B);
  simfw::SetMemoryMapOutOfOrder(true);
  ASSERT_EQ(Finalize(), EFI_SUCCESS);
  uint64_t lower = 0, higher = 0;
  const std::vector<EFI_MEMORY_DESCRIPTOR> map = RecordedMap();
  for (size_t i = 0; i < map.size(); ++i) {
    if (i) EXPECT_LT(map[i - 1].PhysicalStart, map[i].PhysicalStart);
    if (map[i].Type != EfiRuntimeServicesData || !(map[i].Attribute & EFI_MEMORY_RUNTIME)) continue;
    const uint8_t fill = *static_cast<const uint8_t *>(PhysToPtr(map[i].PhysicalStart));
    if (fill == 0x5A && map[i].NumberOfPages == 3) lower = map[i].PhysicalStart;
    if (fill == 0x6B && map[i].NumberOfPages == 2) higher = map[i].PhysicalStart;
  }
  ASSERT_NE(lower, 0u);
  EXPECT_EQ(higher, lower + 3 * EFI_PAGE_SIZE) << "slots in the regions' address order";
}

}  // namespace

// Maps whose cuts of the runtime area's descriptor leave a head and a tail each, run
// through the whole hand-off. A stray descriptor over kernel memory (a firmware that lists a
// range twice) makes every slot fall inside a descriptor, alternately the stray and the
// area's own; runtime MMIO between moving regions takes slots that leave gaps. The final
// map must stay inside its buffer, keep every page of the firmware's ranges, be ordered, and
// give each region a slot of its own in the area holding its bytes.
TEST_F(BootArgsFinalizeTest, CutsWithAHeadAndATailStayInsideTheMapsRoom) {
  struct Case {
    const char *what;
    int regions;
    bool mmioBetween;
    bool stray;
    uint64_t kernelVirtual;
  } cases[] = {
      {"a stray descriptor over kernel memory, many regions", 100, false, true, kKernelVirtual},
      {"a stray descriptor, a 32-bit kernel", 24, false, true, 0x00200000},
      {"runtime MMIO between the regions", 40, true, false, kKernelVirtual},
      {"both", 40, true, true, kKernelVirtual},
  };
  constexpr uint64_t kRegions = 0x05000000;
  for (const Case &c : cases) {
    Restart(c.kernelVirtual);
    for (int i = 0; i < c.regions; ++i) {
      const uint64_t at = kRegions + 2 * i * EFI_PAGE_SIZE;  // a free page between keeps them apart
      simfw::AddRuntimeRegion(EfiRuntimeServicesData, at, 1, static_cast<uint8_t>(0x80 + i));
      if (c.mmioBetween)
        simfw::AddRuntimeRegion(EfiMemoryMappedIO, at + EFI_PAGE_SIZE, 1, 0, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
    }
    struct Stretch {
      uint64_t start, end;
    };
    std::vector<Stretch> stray;
    if (c.stray) {
      // From the top of kernel memory so far to beyond where the runtime area and the map go.
      stray.push_back({KernelTop(), KernelTop() + 0x400000});
      simfw::AddStrayDescriptor(EfiReservedMemoryType, stray[0].start, 0x400, 0);
    }
    ASSERT_EQ(Finalize(), EFI_SUCCESS) << c.what;

    EXPECT_LE(args->memoryMapAddress + uint64_t{args->memoryMapSize}, KernelTop())
        << c.what << ": the map ends inside its block, the topmost of kernel memory";
    const std::vector<EFI_MEMORY_DESCRIPTOR> map = RecordedMap();
    // Every page of the map the firmware gave is there once, however it was cut.
    uint64_t pagesBefore = 0, pagesAfter = 0;
    std::vector<Stretch> before = stray, after;
    for (const simfw::MemoryRange &r : simfw::MemoryMap()) {
      pagesBefore += r.pages;
      before.push_back({r.start, r.start + r.pages * EFI_PAGE_SIZE});
    }
    for (const Stretch &s : stray) pagesBefore += (s.end - s.start) / EFI_PAGE_SIZE;
    for (size_t i = 0; i < map.size(); ++i) {
      if (i) EXPECT_LE(map[i - 1].PhysicalStart, map[i].PhysicalStart) << c.what << ": ordered, at " << i;
      pagesAfter += map[i].NumberOfPages;
      after.push_back({map[i].PhysicalStart, map[i].PhysicalStart + map[i].NumberOfPages * EFI_PAGE_SIZE});
    }
    EXPECT_EQ(pagesAfter, pagesBefore) << c.what;
    auto covered = [](std::vector<Stretch> stretches) {
      std::sort(stretches.begin(), stretches.end(),
                [](const Stretch &a, const Stretch &b) { return a.start < b.start; });
      std::vector<Stretch> out;
      for (const Stretch &s : stretches) {
        if (s.start == s.end) continue;
        if (!out.empty() && s.start <= out.back().end)
          out.back().end = std::max(out.back().end, s.end);
        else
          out.push_back(s);
      }
      return out;
    };
    const std::vector<Stretch> was = covered(before), is = covered(after);
    ASSERT_EQ(is.size(), was.size()) << c.what;
    for (size_t i = 0; i < was.size(); ++i)
      EXPECT_TRUE(is[i].start == was[i].start && is[i].end == was[i].end) << c.what << ": stretch " << i;
    if (!c.stray) {
      for (size_t i = 1; i < map.size(); ++i)
        EXPECT_LE(after[i - 1].end, after[i].start) << c.what << ": no overlap where the firmware had none, at " << i;
    }

    // Each region's page, whole, in a runtime-data slot of its own inside the area.
    const uint64_t areaStart = uint64_t{args->runtimePageStart} * EFI_PAGE_SIZE;
    const uint64_t areaEnd = areaStart + uint64_t{args->runtimePageCount} * EFI_PAGE_SIZE;
    std::vector<Stretch> slots;
    for (const EFI_MEMORY_DESCRIPTOR &d : map) {
      if (!(d.Attribute & EFI_MEMORY_RUNTIME)) continue;
      const uint64_t end = d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE;
      if (d.Type == EfiRuntimeServicesCode || d.Type == EfiRuntimeServicesData) {
        EXPECT_TRUE(d.PhysicalStart >= areaStart && end <= areaEnd) << c.what << std::hex << " " << d.PhysicalStart;
        slots.push_back({d.PhysicalStart, end});
      }
    }
    for (size_t i = 1; i < slots.size(); ++i)
      EXPECT_LE(slots[i - 1].end, slots[i].start) << c.what << ": slots apart, at " << i;
    for (int i = 0; i < c.regions; ++i) {
      const Bytes page(EFI_PAGE_SIZE, static_cast<uint8_t>(0x80 + i));
      int found = 0;
      for (const EFI_MEMORY_DESCRIPTOR &d : map)
        if (d.Type == EfiRuntimeServicesData && d.NumberOfPages == 1 && (d.Attribute & EFI_MEMORY_RUNTIME) &&
            std::memcmp(PhysToPtr(d.PhysicalStart), page.data(), page.size()) == 0)
          ++found;
      EXPECT_EQ(found, 1) << c.what << ": region " << i;
    }
  }
}
