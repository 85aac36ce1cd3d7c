// Creating the record: its early fields, the /chosen basics, what the boot mode changes,
// and that a failure gives the record's page back.
#include "state/boot_mode.h"
#include "state/kernel_slide.h"
#include "handoff/boot_args.h"
#include "handoff/chosen.h"
#include "tests/handoff/boot_args_fixture.h"

namespace {

using namespace boot_args_test;

class BootArgsCreateTest : public BootArgsFixture {};

// The SMBIOS scan, the MCFG and the kernel slide all have to be in place before Create, which
// takes the memory size, the PCI fields and the slide from them.
TEST_F(BootArgsCreateTest, FillsTheEarlyFieldsAndLeavesTheRestZero) {
  // SMBIOS gives a memory device's size in MiB, or in KiB when bit 15 is set. So 4096 is 4 GiB,
  // and 0x8200 is 0x200 KiB, or 512 KiB; the record has to hold the sum in bytes.
  simfw::InstallSmbios(simfw::SmbiosBuilder().MemoryDevice(4096).MemoryDevice(0x8200).EndOfTable().table);
  EXPECT_EQ(ScanSmbios(), EFI_SUCCESS);
  simfw::InstallAcpi({simfw::Place(simfw::AcpiMcfg(0xE0000000ull, 2, 0x7F))});
  SetKernelSlide(true, 5);
  ASSERT_EQ(Create(), EFI_SUCCESS);
  ASSERT_NE(args, nullptr);
  EXPECT_EQ(PtrToPhys(args), kKernelPhysical + kKernelSize) << "the next kernel page";
  EXPECT_EQ(args->revision, 0);
  EXPECT_EQ(args->version, 2);
  EXPECT_EQ(args->addressBits, 64);
  EXPECT_EQ(args->flags, 0x1);
  EXPECT_EQ(args->physicalMemorySize, (4096ull << 20) + (512ull << 10));
  // The slide is counted in steps of 2 MiB: 5 << 21 is 0xA00000 bytes.
  EXPECT_EQ(args->kernelSlide, 5u << 21);
  EXPECT_EQ(args->pciConfigBase, 0xE0000000ull);
  EXPECT_EQ(args->pciStartBus, 2u);
  EXPECT_EQ(args->pciEndBus, 0x7Fu);
  EXPECT_EQ(args->fsbFrequency, 0u);

  // Everything else is zero: compare with a record holding only what was checked above.
  BootArgs expected;
  // memset also clears any padding between the fields, which memcmp would otherwise compare as
  // leftover stack bytes.
  std::memset(&expected, 0, sizeof expected);
  expected.version = 2;
  expected.addressBits = 64;
  expected.flags = 1;
  // Taking these values from the record itself hides nothing, since each was checked against a
  // literal above.
  expected.physicalMemorySize = args->physicalMemorySize;
  expected.kernelSlide = args->kernelSlide;
  expected.pciConfigBase = args->pciConfigBase;
  expected.pciStartBus = args->pciStartBus;
  expected.pciEndBus = args->pciEndBus;
  // A field that creation newly fills makes this comparison fail until it is added to the expected
  // record.
  EXPECT_EQ(std::memcmp(args, &expected, sizeof expected), 0);
}

TEST_F(BootArgsCreateTest, AddressBitsFollowTheLowestKernelAddress) {
  // The border is 4 GiB: 0x100200000 is just above it and gives 64, while 0xC0200000, though in
  // the upper half of the 32-bit range, still gives 32.
  struct Case {
    uint64_t kernelVirtual;
    uint8_t bits;
  } cases[] = {
      {0xFFFFFF8000200000ull, 64},
      {0x0000000100200000ull, 64},
      {0x0000000000200000ull, 32},
      {0x00000000C0200000ull, 32},
  };
  for (const Case &c : cases) {
    Restart(c.kernelVirtual);
    ASSERT_EQ(Create(), EFI_SUCCESS);
    EXPECT_EQ(args->addressBits, c.bits) << std::hex << c.kernelVirtual;
  }
}

TEST_F(BootArgsCreateTest, FsbFrequencyTakesEightOrFourBytesOfThePlatformProperty) {
  // Eight or more bytes are read as a 64-bit value, four to seven as a 32-bit one, and fewer leave
  // 0. The bytes are little-endian, so 11 22 33 44 55 66 gives 0x44332211 and the last two are
  // ignored.
  struct Case {
    const char *what;
    Bytes value;
    // Keeps a property with an empty value apart from one that was never added; both must give 0.
    bool present;
    uint64_t expected;
  } cases[] = {
      {"4 bytes", Le(133000000, 4), true, 133000000},
      {"8 bytes", Le(0x123456789ull, 8), true, 0x123456789ull},
      {"12 bytes: the first 8", Concat(Le(0x1122334455667788ull, 8), Le(0xFFFFFFFF, 4)), true, 0x1122334455667788ull},
      {"6 bytes: the first 4", Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, true, 0x44332211ull},
      {"3 bytes", Bytes{1, 2, 3}, true, 0},
      {"empty", Bytes{}, true, 0},
      {"absent", Bytes{}, false, 0},
  };
  for (const Case &c : cases) {
    Restart();
    // The property goes in after Restart and before Create, because Create reads it only once,
    // into the record.
    if (c.present)
      ASSERT_EQ(DeviceTreeAddProperty(DeviceTreeFindNode("/efi/platform", false), "FSBFrequency", c.value.data(),
                                      static_cast<UINT32>(c.value.size()), true),
                EFI_SUCCESS);
    ASSERT_EQ(Create(), EFI_SUCCESS) << c.what;
    EXPECT_EQ(args->fsbFrequency, c.expected) << c.what;
  }
}

TEST_F(BootArgsCreateTest, WithoutAPlatformNodeTheFrequencyStaysZero) {
  // The second argument leaves /efi/platform out of the tree. The lookup below passes false as
  // well, so that it does not create the very node whose absence it checks.
  Restart(kKernelVirtual, false);
  ASSERT_EQ(Create(), EFI_SUCCESS);
  EXPECT_EQ(args->fsbFrequency, 0u);
  EXPECT_EQ(DeviceTreeFindNode("/efi/platform", false), nullptr) << "the node is not created";
}

TEST_F(BootArgsCreateTest, PublishesTheRootIdentityBootFilesAndBooter) {
  ASSERT_EQ(Create(), EFI_SUCCESS);
  // The tree is checked in its flattened form, the one handed to the kernel, rather than through
  // the nodes in memory.
  const FlatNode tree = ParseFlat(Flatten());
  EXPECT_EQ(AsText(tree.Prop("compatible")), WithNul("ACPI"));
  EXPECT_EQ(AsText(tree.Prop("model")), WithNul("ACPI"));
  EXPECT_EQ(tree.Prop("net-boot"), nullptr);
  const FlatNode *chosen = tree.Path("chosen");
  ASSERT_NE(chosen, nullptr);
  ASSERT_NE(chosen->Child("memory-map"), nullptr);
  EXPECT_EQ(AsText(chosen->Prop("boot-file")), WithNul("System\\Library\\Caches\\kernelcache"));
  EXPECT_EQ(*chosen->Prop("boot-device-path"), BytesAt(PtrToPhys(devicePath), DevicePathSize(devicePath)));
  EXPECT_EQ(*chosen->Prop("boot-file-path"), BytesAt(PtrToPhys(loaderPath), DevicePathSize(loaderPath)));
  EXPECT_EQ(chosen->Prop("bootroot-active"), nullptr);
  // The three booter strings are stored without a closing NUL, unlike boot-file, compatible and
  // model, so they are compared without WithNul.
  EXPECT_EQ(AsText(chosen->Prop("booter-name")), "dida.zur");
  EXPECT_EQ(AsText(chosen->Prop("booter-version")), "version:307");
  EXPECT_EQ(AsText(chosen->Prop("booter-build-time")), "Fri Sep  4 15:34:00 PDT 2015");
  ASSERT_NE(chosen->Prop("random-seed"), nullptr);
  // The seed's content is random, so only its size can be checked.
  EXPECT_EQ(chosen->Prop("random-seed")->size(), 64u);
  EXPECT_EQ(chosen->Prop("boot-ramdmg-extents"), nullptr);
  EXPECT_EQ(chosen->Prop("boot-args"), nullptr) << "added only when the record is finished";
}

// A safe boot names the plain kernel even though a cache path is set. Without a cache path a
// normal boot adds no boot-file at all, rather than falling back to the kernel.
TEST_F(BootArgsCreateTest, TheBootModeNamesTheBootFileAndTheBooter) {
  struct Case {
    const char *what;
    UINT32 mode;
    const char *cache;
    std::string bootFile;  // "<absent>" when not added
    bool bootrootActive;
    std::string booterName;
  } cases[] = {
      {"normal", 0, "x86_64\\kernelcache", WithNul("x86_64\\kernelcache"), false, "dida.zur"},
      {"safe: the kernel", BOOT_MODE_SAFE, "x86_64\\kernelcache", WithNul("System\\Library\\Kernels\\kernel"), false,
       "dida.zur"},
      {"no kernel-cache path", 0, nullptr, "<absent>", false, "dida.zur"},
      {"auxiliary partition", BOOT_MODE_AUX_PARTITION, "c", WithNul("c"), true, "dida.zur"},
      {"installer", BOOT_MODE_INSTALLER, "c", WithNul("c"), false, "zezuzari.efi"},
  };
  for (const Case &c : cases) {
    Restart();
    // The file names and the mode are set between Restart and Create, since creation is what turns
    // them into properties.
    SetBootFiles(c.cache, "System\\Library\\Kernels\\kernel");
    BootModeUpdate(c.mode, 0);
    ASSERT_EQ(Create(), EFI_SUCCESS) << c.what;
    const FlatNode tree = ParseFlat(Flatten());
    const FlatNode *chosen = tree.Path("chosen");
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(AsText(chosen->Prop("boot-file")), c.bootFile) << c.what;
    EXPECT_EQ(chosen->Prop("bootroot-active") != nullptr, c.bootrootActive) << c.what;
    // The property is a bare flag: its presence carries the meaning and its value is empty.
    if (c.bootrootActive) EXPECT_TRUE(chosen->Prop("bootroot-active")->empty()) << c.what;
    EXPECT_EQ(AsText(chosen->Prop("booter-name")), c.booterName) << c.what;
  }
}

// Equal pointers, not just equal bytes, show that the tree refers to the source itself. The path
// strings and device paths must therefore stay alive and unchanged until the tree has been
// flattened.
TEST_F(BootArgsCreateTest, UncopiedPropertiesPointAtTheirSources) {
  ASSERT_EQ(Create(), EFI_SUCCESS);
  DeviceTreeNode *chosen = DeviceTreeFindNode("/chosen", false);
  UINT32 length = 0;
  EXPECT_EQ(DeviceTreeGetProperty(chosen, "boot-file", &length), GetKernelCachePath());
  // The length includes the closing NUL.
  EXPECT_EQ(length, StrLength(GetKernelCachePath()) + 1);
  EXPECT_EQ(DeviceTreeGetProperty(chosen, "boot-device-path", &length), devicePath);
  EXPECT_EQ(length, DevicePathSize(devicePath));
  EXPECT_EQ(DeviceTreeGetProperty(chosen, "boot-file-path", &length), loaderPath);
}

TEST_F(BootArgsCreateTest, ClearsTheOutputAndNeedsTheRootNode) {
  // A non-null start value makes the clearing visible: a Create that failed without touching its
  // output would leave 0x1234 behind.
  args = reinterpret_cast<BootArgs *>(0x1234);
  DeviceTreeReset();
  EXPECT_EQ(Create(), EFI_OUT_OF_RESOURCES) << "no root node";
  EXPECT_EQ(args, nullptr);
  EXPECT_EQ(BootArgsCreate(devicePath, loaderPath, deviceHandle, "", nullptr), EFI_INVALID_PARAMETER);
}

// Every allocation in turn fails: a failing creation gives its page back and leaves no
// output; properties whose failure is ignored may be missing from one that succeeds.
TEST_F(BootArgsCreateTest, EveryFailureGivesThePageBack) {
  bool succeeded = false;
  int failures = 0;
  // The number of allocations allowed grows by one each round, so the failure moves one step
  // further into Create until nothing fails. The limit of 200 only keeps the loop finite; reaching
  // it without a success fails the test below.
  for (int allowed = 0; allowed < 200 && !succeeded; ++allowed) {
    Restart();
    UINT64 low = 0, topBefore = 0, top = 0;
    // The top of the kernel range before the call is the address the record's page will take,
    // which is how that page is recognised afterwards.
    GetKernelPhysicalRange(&low, &topBefore);
    simfw::FailAllocationsAfter(allowed);
    const EFI_STATUS status = Create();
    // Failing is switched off before the checks, so that it cannot affect anything after Create.
    simfw::FailAllocationsAfter(-1);
    GetKernelPhysicalRange(&low, &top);
    bool pageRecorded = false;
    // An entry without a pool pointer is a page allocation, so a match on topBefore means that the
    // record's page is still listed as live.
    for (const PageAllocation *r = MemoryLiveList(); r; r = r->next)
      if (!r->poolPointer && r->physicalAddress == topBefore) pageRecorded = true;
    if (status == EFI_SUCCESS) {
      succeeded = true;
      EXPECT_NE(args, nullptr);
      EXPECT_EQ(top, topBefore + 0x1000);
      EXPECT_TRUE(pageRecorded);
      continue;
    }
    ++failures;
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES) << allowed;
    EXPECT_EQ(args, nullptr) << allowed;
    EXPECT_EQ(top, topBefore) << "the kernel range shrinks back, " << allowed;
    EXPECT_FALSE(pageRecorded) << "the record's page is freed, " << allowed;
  }
  EXPECT_TRUE(succeeded);
  EXPECT_GT(failures, 1) << "the page and the tree's nodes can both fail";
}

TEST_F(BootArgsCreateTest, TheRandomSeedIsACopy) {
  ASSERT_EQ(Create(), EFI_SUCCESS);
  const DeviceTreeProperty *seed = FindProperty(DeviceTreeFindNode("/chosen", false), "random-seed");
  ASSERT_NE(seed, nullptr);
  EXPECT_EQ(seed->length, 64u);
  // The seed's buffer is gone once creation returns, so the tree must own a copy; boot-file points
  // at a string that lives on and is not owned.
  EXPECT_EQ(seed->ownsValue, 1) << "the bytes are gathered on the stack";
  EXPECT_EQ(FindProperty(DeviceTreeFindNode("/chosen", false), "boot-file")->ownsValue, 0);
}

}  // namespace
