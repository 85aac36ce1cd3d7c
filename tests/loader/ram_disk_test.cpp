// The RAM disk: read into kernel memory right above the kernel and announced as "RAMDisk".
#include "tests/loader/kernel_cache_fixture.h"

namespace {

using namespace kernel_cache_test;

constexpr char kRamDisk[] = "Images\\root.dmg";
// End of the three pages that SetUp takes from 0x200000. The next kernel allocation has to begin
// here, so it is also the address expected for the RAM disk.
constexpr uint64_t kKernelTop = 0x203000;

class RamDiskTest : public KernelCacheFixture {
 protected:
  // The looping tests call this again for each case. It demands 0x200000 from the allocator, so it
  // also checks that nothing of an earlier case still occupies kernel memory.
  void SetUp() override {
    KernelCacheFixture::SetUp();
    if (withMemoryMap) PrepareMemoryMap();
    // The size comes to 0x3000 bytes. This block stands in for a loaded kernel; without it the
    // allocator has no end to continue from and the RAM disk cannot be placed.
    UINT64 size = kKernelTop - 0x200000, address = machotest::kBase;
    ASSERT_EQ(KernelMemoryAlloc(&size, &address), 0x200000u);
    ApplySettings({.ramDisk = kRamDisk});
  }
  static Bytes At(uint64_t physical, size_t length) {
    const uint8_t *p = machotest::Physical(physical);
    return Bytes(p, p + length);
  }
  // Read by SetUp, so a change takes effect only when SetUp runs again afterwards.
  bool withMemoryMap = true;
};

TEST_F(RamDiskTest, WhatIsTaken) {
  Bytes disk(10000);
  for (size_t i = 0; i < disk.size(); ++i) disk[i] = static_cast<uint8_t>(i * 13 + 7);
  const Bytes kernel = SampleKernelBytes();
  const Bytes universal =
      macho::WriteUniversal({{CPU_TYPE_X86, CPU_SUBTYPE_X86_ALL, Bytes(6000, 0x55)}, {CPU_TYPE_X86_64, 3, kernel}})
          .bytes;
  // The x86-64 image is the last one written and runs to the end of the file, so its offset is the
  // total size less its own.
  const size_t sliceOffset = universal.size() - kernel.size();
  struct Case {
    const char *what;
    Bytes file;
    // A length of 0 means the whole file. It serves the rows whose file is built in place and has
    // no variable to take a size from.
    size_t offset, length;  // of the bytes that become the RAM disk
  };
  const Case cases[] = {
      {"a disk image, whole", disk, 0, disk.size()},
      {"a Mach-O image, whole", kernel, 0, kernel.size()},
      {"the x86-64 image of a universal file", universal, sliceOffset, kernel.size()},
      {"a universal file without an x86-64 image, whole",
       macho::WriteUniversal({{CPU_TYPE_X86, CPU_SUBTYPE_X86_ALL, disk}}).bytes, 0, 0},
      {"a kernel-cache container, whole", Container(kernel), 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The framework has already run SetUp once for the test. Each case gets its own round, closed
    // by the TearDown at the end of the loop, so that the RAM disk lands at the same address each
    // time.
    SetUp();
    volume->AddFile(kRamDisk, c.file);
    const size_t length = c.length ? c.length : c.file.size();
    ASSERT_EQ(LoadRamDisk(), EFI_SUCCESS);
    const auto entry = MemoryMapEntry("RAMDisk");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->first, kKernelTop) << "the next free kernel address";
    EXPECT_EQ(entry->second, length);
    // Comparing the bytes, and not only the length, shows that the right part of the file was
    // taken: for the universal file, the copy starts at sliceOffset and not at its header.
    EXPECT_EQ(At(entry->first, length), Bytes(c.file.begin() + c.offset, c.file.begin() + c.offset + length));
    UINT64 low = 0, top = 0;
    GetKernelPhysicalRange(&low, &top);
    // Kernel memory grows by whole pages while the map entry keeps the exact length. For the
    // 10000-byte disk the entry says 10000 and the top moves by 12288, to 0x206000.
    EXPECT_EQ(top, kKernelTop + ((length + 4095) & ~size_t{4095}));
    TearDown();
  }
}

TEST_F(RamDiskTest, FailuresGiveTheMemoryBack) {
  struct Case {
    const char *what;
    std::function<void()> arrange;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"no RAM disk configured", [] { ApplySettings({}); }, EFI_NOT_FOUND},
      {"a missing file", [] {}, EFI_NOT_FOUND},
      {"a read error", [this] { volume->AddFile(kRamDisk, Bytes(9000, 1)).readError = EFI_DEVICE_ERROR; },
       EFI_DEVICE_ERROR},
      {"no memory-map node yet",
       [this] {
         // The loop has already prepared the map for this case, so SetUp runs once more with the
         // flag off. The flag goes back on at once, or the following SetUp would also skip the
         // map.
         withMemoryMap = false;
         SetUp();
         withMemoryMap = true;
         volume->AddFile(kRamDisk, Bytes(9000, 1));
       },
       EFI_NOT_READY},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.arrange();
    // Counted after arrange, which may allocate by itself, so that the comparison below covers
    // only what LoadRamDisk took and returned.
    const size_t records = MemoryLiveCount();
    EXPECT_EQ(LoadRamDisk(), c.status);
    EXPECT_FALSE(MemoryMapEntry("RAMDisk"));
    UINT64 low = 0, top = 0;
    GetKernelPhysicalRange(&low, &top);
    EXPECT_EQ(top, kKernelTop) << "the RAM disk's pages are given back";
    EXPECT_EQ(MemoryLiveCount(), records);
    TearDown();
  }
}

TEST_F(RamDiskTest, NeedsAKernelBelowIt) {
  // Drops the three pages SetUp placed. The base fixture is then set up directly, because this
  // class's SetUp would allocate them again. With no kernel block to follow, the loader's request
  // for the next address must fail.
  simfw::Reset();
  KernelCacheFixture::SetUp();
  PrepareMemoryMap();
  ApplySettings({.ramDisk = kRamDisk});
  volume->AddFile(kRamDisk, Bytes(100, 1));
  EXPECT_EQ(LoadRamDisk(), EFI_OUT_OF_RESOURCES);
}

// On a network boot the RAM disk comes only through its own device path.
TEST_F(RamDiskTest, ALoadFileBootNeedsTheDevicePath) {
  FileSetBootVolume({});
  root->Close(root);
  // The handle is closed by now; clearing the pointer keeps it from being used again.
  root = nullptr;
  const uint8_t mac[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x56};
  simfw::SimLoadFileDevice &device = simfw::AddLoadFileDevice(simfw::DevicePathBuilder().Pci(0, 3).Mac(mac).End());
  // Only the second member is set: the boot device offers the load-file protocol and no volume.
  FileSetBootVolume({nullptr, device.protocol});
  Bytes disk(7000, 0x3C);
  device.AddFile(kRamDisk, disk);
  // The device does hold a file of that name, so the refusal comes from the missing device path
  // and not from a failed lookup.
  EXPECT_EQ(LoadRamDisk(), EFI_UNSUPPORTED);
  ApplySettings({.ramDisk = kRamDisk,
                 .ramDiskDevicePath = simfw::DevicePathBuilder().Pci(0, 3).Mac(mac).File(u"\\Images\\root.dmg").End()});
  ASSERT_EQ(LoadRamDisk(), EFI_SUCCESS);
  const auto entry = MemoryMapEntry("RAMDisk");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->second, disk.size());
  EXPECT_EQ(At(entry->first, disk.size()), disk);
}

}  // namespace
