// Reading a kernel cache: the container header checked against this machine, the image
// unpacked and verified, placed by the Mach-O loader and its checksum published.
#include "state/kernel_slide.h"
#include "tests/loader/kernel_cache_fixture.h"

namespace {

using namespace kernel_cache_test;

constexpr EFI_TIME kAnyTime = {2023, 1, 1, 0, 0, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};

// The shift runs 24, 16, 8, 0, so 0x12345678 is stored as 12 34 56 78 on any host. The vector must
// already reach offset + 4, because its operator[] does not check.
void PutBigEndian(Bytes &bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}
// Undoes PutBigEndian, which lets a test change a header number by one without knowing its value.
uint32_t GetBigEndian(const Bytes &bytes, size_t offset) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | bytes[offset + i];
  return v;
}

// LoadFrom writes the file at the prelinked path. Unless a test configures a cache, the settings
// name none, so the loader has to find the file through its own default locations.
class KernelCacheContainerTest : public KernelCacheFixture {
 protected:
  // The prelinked kernel with nothing to compare its time with: always fresh.
  EFI_STATUS LoadFrom(const Bytes &file, KernelImageInfo *info) {
    volume->AddFile(kPrelinked, file, kAnyTime);
    return LoadKernelCache(info, BootPath());
  }
};

TEST_F(KernelCacheContainerTest, BothCompressionsPlaceTheImageAndPublishItsChecksum) {
  const Bytes kernel = SampleKernelBytes();
  // Computed by zlib over the unpacked image, apart from the loader, so the same number is
  // expected for both compressions.
  const uint32_t adler = ZlibAdler32(kernel.data(), kernel.size());
  for (const kcache::Compression compression : {kcache::Compression::Lzvn, kcache::Compression::Lzss}) {
    // A new volume starts with an empty read log, which the count of three reads below depends on.
    SetUp();
    kcache::Options options;
    options.compression = compression;
    KernelImageInfo info = {};
    ASSERT_EQ(LoadFrom(Container(kernel, options), &info), EFI_SUCCESS);
    EXPECT_EQ(info.textPhysical, 0x200000u);
    EXPECT_EQ(info.entryPhysical, 0x200000u + machotest::kCodeOffset);
    EXPECT_EQ(info.cpuType, CPU_TYPE_X86_64);
    EXPECT_EQ(0, std::memcmp(machotest::Physical(info.textPhysical), kernel.data(),
                             machotest::kCodeOffset + machotest::kCodeSize));
    // The Adler-32 of the image, in the processor's order.
    EXPECT_EQ(PublishedChecksum(), adler);
    EXPECT_EQ(volume->reads.size(), 3u) << "the slice probe, the header and the packed data in one read";
    TearDown();
  }
}

TEST_F(KernelCacheContainerTest, AnUncompressedCachePublishesTheIdentityChecksum) {
  KernelImageInfo info = {};
  ASSERT_EQ(LoadFrom(SampleKernelBytes(), &info), EFI_SUCCESS);
  EXPECT_EQ(info.textPhysical, 0x200000u);
  const Bytes identity = Identity();
  // PublishedChecksum reads the four bytes in the host's order, so a number stored big-endian
  // comes back reversed: 0x11223344 reads as 0x44332211. The checksum of a compressed cache is
  // compared without this swap.
  EXPECT_EQ(PublishedChecksum(), __builtin_bswap32(ZlibAdler32(identity.data(), identity.size())))
      << "big-endian, as the number is stored";
}

TEST_F(KernelCacheContainerTest, TheIdentityBlock) {
  UINT8 identity[kKernelCacheIdentitySize];
  BuildKernelCacheIdentity(BootPath(), kKernelPath, identity);
  EXPECT_EQ(Bytes(identity, identity + sizeof identity), Identity());

  // A device path of more than 256 bytes leaves no room for the path text.
  simfw::DevicePathBuilder builder;
  // A PCI node takes 6 bytes, so fifty of them make 300 and pass the 256-byte limit before the end
  // node is added.
  for (int i = 0; i < 50; ++i) builder.Pci(0, static_cast<uint8_t>(i));
  const Bytes longPath = builder.End();
  ASSERT_GT(longPath.size(), 256u);
  BuildKernelCacheIdentity(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(longPath.data()), kKernelPath, identity);
  // The cut falls before the end node, so this part of the block can only be compared as bytes,
  // not walked as a device path.
  EXPECT_EQ(0, std::memcmp(identity + 64, longPath.data(), 256));

  // A long path text is cut at the end of the block.
  const std::string longText(400, 'k');
  BuildKernelCacheIdentity(BootPath(), longText.c_str(), identity);
  // The text runs into the very last byte, so the block has no closing NUL when the path is cut.
  EXPECT_EQ(identity[kKernelCacheIdentitySize - 1], 'k');
  EXPECT_EQ(0, std::memcmp(identity + 64, bootPathBytes.data(), bootPathBytes.size()));
}

TEST_F(KernelCacheContainerTest, WithoutAKernelPathTheCachePathIsPartOfTheIdentity) {
  // With no kernel path set, the configured cache path takes its place in the identity, as the
  // Identity(kPrelinked) below spells out.
  ApplySettings({.kernel = nullptr, .cache = kPrelinked});
  KernelImageInfo info = {};
  ASSERT_EQ(LoadFrom(SampleKernelBytes(), &info), EFI_SUCCESS);
  const Bytes identity = Identity(kPrelinked);
  EXPECT_EQ(PublishedChecksum(), __builtin_bswap32(ZlibAdler32(identity.data(), identity.size())));
}

TEST_F(KernelCacheContainerTest, HeaderChecks) {
  const Bytes kernel = SampleKernelBytes();
  struct Case {
    const char *what;
    // Edits the finished container in place. The offsets used are 4 for the compression type, 8
    // for the checksum, 12 and 16 for the uncompressed and compressed sizes, 64 for the platform
    // name and 128 for the root path. The numbers are big-endian.
    std::function<void(Bytes &)> change;
    EFI_STATUS status;
    kcache::Options options = {};
  };
  // The lambda of one case captures this by reference, so it has to outlive the loop over the
  // table.
  const Bytes goodRoot = kcache::RootPath(bootPathBytes, kKernelPath);
  // A platform name must match in full: kModel has 9 characters, sizeof gives 10 with the NUL, and
  // copying sizeof kModel - 2 = 8 of them leaves "Sample7,", which is refused.
  const Case cases[] = {
      {"as written", [](Bytes &) {}, EFI_SUCCESS},
      {"another compression type", [](Bytes &b) { std::memcpy(&b[4], "lzma", 4); }, EFI_NOT_FOUND},
      {"compression type in capitals", [](Bytes &b) { std::memcpy(&b[4], "LZVN", 4); }, EFI_NOT_FOUND},
      {"checksum off by one", [](Bytes &b) { PutBigEndian(b, 8, GetBigEndian(b, 8) + 1); }, EFI_NOT_FOUND},
      {"checksum in the wrong byte order", [](Bytes &b) { PutBigEndian(b, 8, __builtin_bswap32(GetBigEndian(b, 8))); },
       EFI_NOT_FOUND},
      {"uncompressed size one more", [](Bytes &b) { PutBigEndian(b, 12, GetBigEndian(b, 12) + 1); }, EFI_NOT_FOUND},
      {"uncompressed size one less", [](Bytes &b) { PutBigEndian(b, 12, GetBigEndian(b, 12) - 1); }, EFI_NOT_FOUND},
      {"compressed size past the end of the file", [](Bytes &b) { PutBigEndian(b, 16, GetBigEndian(b, 16) + 1); },
       EFI_NOT_FOUND},
      {"data cut short", [](Bytes &b) { b.resize(b.size() - 10); }, EFI_NOT_FOUND},
      {"header cut short", [](Bytes &b) { b.resize(383); }, EFI_NOT_FOUND},
      {"a wrong platform name", [](Bytes &b) { std::memcpy(&b[64], "Other1,1", 8); }, EFI_NOT_FOUND},
      {"this platform's name", [](Bytes &b) { std::memcpy(&b[64], kModel, sizeof kModel); }, EFI_SUCCESS},
      {"the name without its last character", [](Bytes &b) { std::memcpy(&b[64], kModel, sizeof kModel - 2); },
       EFI_NOT_FOUND},
      {"a wrong root path", [](Bytes &b) { b[128] = 0x7F; }, EFI_NOT_FOUND},
      {"this volume's root path", [&](Bytes &b) { std::copy(goodRoot.begin(), goodRoot.end(), b.begin() + 128); },
       EFI_SUCCESS},
      {"the root path of another kernel",
       [&](Bytes &b) {
         // The device path part is the same as in goodRoot, so only the kernel's path text can
         // cause the refusal.
         const Bytes other = kcache::RootPath(bootPathBytes, "System\\Library\\Kernels\\kernel.test");
         std::copy(other.begin(), other.end(), b.begin() + 128);
       },
       EFI_NOT_FOUND},
      {"the reserved bytes are not read", [](Bytes &b) { std::fill(b.begin() + 24, b.begin() + 64, 0xEE); },
       EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    Bytes file = Container(kernel, c.options);
    c.change(file);
    // The baseline is taken after SetUp, because the device tree and the settings hold memory too;
    // only what the load leaves behind should count.
    const LeakCheck leaks;
    const size_t pool = machotest::LivePoolRecords();
    KernelImageInfo info = {};
    EXPECT_EQ(LoadFrom(file, &info), c.status);
    // A refused cache must leave no entry point, no checksum and no memory. The balance is not
    // checked after a success, where the placed kernel keeps its memory.
    if (c.status != EFI_SUCCESS) {
      EXPECT_EQ(info.entryPhysical, 0u);
      EXPECT_FALSE(PublishedChecksum());
      leaks.ExpectBalanced(c.what);
      EXPECT_EQ(machotest::LivePoolRecords(), pool);
    }
    TearDown();
  }
}

// The decoders' own errors come back unchanged.
TEST_F(KernelCacheContainerTest, ABrokenStreamFailsAsItsDecoderSays) {
  const Bytes kernel = SampleKernelBytes();
  kcache::Options options;
  Bytes file = Container(kernel, options);
  // An LZVN stream of undefined opcodes only.
  std::fill(file.begin() + kcache::kHeaderSize, file.end(), 0x0E);
  KernelImageInfo info = {};
  // The header is untouched and passes its checks, so the failure comes from unpacking and differs
  // from the EFI_NOT_FOUND of a header that does not fit.
  EXPECT_EQ(LoadFrom(file, &info), EFI_LOAD_ERROR);
  EXPECT_FALSE(PublishedChecksum());
}

TEST_F(KernelCacheContainerTest, SlideAllowedZeroTurnsTheSlideOffBeforePlacement) {
  for (const bool allowed : {true, false}) {
    SetUp();
    // Set again in each round, after SetUp, because a load that forbids the slide switches the
    // mode off.
    SetKernelSlide(true, 1);  // 2 MiB
    kcache::Options options;
    options.slideAllowed = allowed;
    KernelImageInfo info = {};
    ASSERT_EQ(LoadFrom(Container(SampleKernelBytes(), options), &info), EFI_SUCCESS);
    EXPECT_EQ(BootModeTest(BOOT_MODE_SLIDE) != 0, allowed);
    // The slide shows in the virtual address: one step adds 0x200000 to the base. When the header
    // forbids it, the mode must be off before the image is placed, or the address would already
    // include the step.
    EXPECT_EQ(info.textVirtual, machotest::kBase + (allowed ? 0x200000u : 0u));
    TearDown();
  }
}

TEST_F(KernelCacheContainerTest, TheSlideGoesOffEvenWhenThePlatformDoesNotMatch) {
  SetKernelSlide(true, 1);
  kcache::Options options;
  options.slideAllowed = false;
  options.platformName = "Other1,1";
  KernelImageInfo info = {};
  // Both reasons apply at once, and the container is refused. The mode is off all the same, so the
  // slide field takes effect before the platform name is checked, and a refused cache still
  // changes what a later load sees.
  EXPECT_EQ(LoadFrom(Container(SampleKernelBytes(), options), &info), EFI_NOT_FOUND);
  EXPECT_FALSE(BootModeTest(BOOT_MODE_SLIDE));
}

TEST_F(KernelCacheContainerTest, WhatTheSliceSelectionFinds) {
  const Bytes kernel = SampleKernelBytes();
  const Bytes container = Container(kernel);
  macho::Image otherCpu = machotest::SampleKernel();
  // The processor type is the only difference from the sample kernel, so it alone explains the
  // refusal.
  otherCpu.cpuType = CPU_TYPE_ARM64;
  struct Case {
    const char *what;
    Bytes file;
    EFI_STATUS status;
  };
  // The i386 image comes first in the universal files, so a loader that simply took the first
  // slice would fail. The chosen slice may hold a container or a plain image.
  const Case cases[] = {
      {"a universal file holding a container",
       macho::WriteUniversal({{CPU_TYPE_X86, CPU_SUBTYPE_X86_ALL, Bytes(4096, 1)}, {CPU_TYPE_X86_64, 3, container}})
           .bytes,
       EFI_SUCCESS},
      {"a universal file holding the image",
       macho::WriteUniversal({{CPU_TYPE_X86, CPU_SUBTYPE_X86_ALL, Bytes(4096, 1)}, {CPU_TYPE_X86_64, 3, kernel}}).bytes,
       EFI_SUCCESS},
      {"a universal file without an x86-64 image",
       macho::WriteUniversal({{CPU_TYPE_X86, CPU_SUBTYPE_X86_ALL, Bytes(4096, 1)}}).bytes, EFI_NOT_FOUND},
      {"a Mach-O image for another processor", machotest::Write(otherCpu), EFI_NOT_FOUND},
      {"text", Bytes(1000, 'x'), EFI_NOT_FOUND},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    KernelImageInfo info = {};
    EXPECT_EQ(LoadFrom(c.file, &info), c.status);
    if (c.status == EFI_SUCCESS) {
      // Container and plain image must end in the same placed kernel, so both are compared with
      // the unpacked bytes.
      EXPECT_EQ(0, std::memcmp(machotest::Physical(info.textPhysical), kernel.data(), 0x100));
    }
    TearDown();
  }
}

// A network boot fetches the configured cache through the boot device, and nothing else.
TEST_F(KernelCacheContainerTest, ALoadFileBootTakesOnlyTheConfiguredCache) {
  // The file layer must let go of the root folder before it is closed. Setting root to null then
  // keeps TearDown from closing it a second time.
  FileSetBootVolume({});
  root->Close(root);
  root = nullptr;
  const uint8_t mac[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x56};
  simfw::SimLoadFileDevice &device = simfw::AddLoadFileDevice(simfw::DevicePathBuilder().Pci(0, 3).Mac(mac).End());
  FileSetBootVolume({nullptr, device.protocol});
  const Bytes kernel = SampleKernelBytes();
  // A decoy at a default location: a loader that fell back to the defaults would find it, and the
  // call log would show the request.
  device.AddFile(kPrelinked, kernel);
  device.AddFile("x86_64\\kernelcache", Container(kernel));
  const Bytes cachePath = simfw::DevicePathBuilder().Pci(0, 3).Mac(mac).File(u"\\x86_64\\kernelcache").End();
  ApplySettings({.kernel = nullptr, .cache = "x86_64\\kernelcache", .named = true, .cacheDevicePath = cachePath});
  KernelImageInfo info = {};
  ASSERT_EQ(LoadKernelCache(&info, BootPath()), EFI_SUCCESS);
  // This also tells which file was used. The uncompressed decoy would have published the checksum
  // of the identity block, not that of the image.
  EXPECT_EQ(PublishedChecksum(), ZlibAdler32(kernel.data(), kernel.size()));
  for (const simfw::SimLoadFileCall &call : device.calls) EXPECT_EQ(simfw::Narrow(call.path), "\\x86_64\\kernelcache");

  // Without a configured cache there is nothing to fetch: the defaults are not asked for.
  SetUp();
  FileSetBootVolume({});
  root->Close(root);
  root = nullptr;
  simfw::SimLoadFileDevice &bare = simfw::AddLoadFileDevice(simfw::DevicePathBuilder().Pci(0, 3).Mac(mac).End());
  FileSetBootVolume({nullptr, bare.protocol});
  bare.AddFile(kPrelinked, kernel);
  ApplySettings({.kernel = nullptr});
  KernelImageInfo none = {};
  // The default file is there to be had, so the status and the empty call log together show that
  // it was not asked for.
  EXPECT_EQ(LoadKernelCache(&none, BootPath()), EFI_NOT_FOUND);
  EXPECT_TRUE(bare.calls.empty());
}

TEST_F(KernelCacheContainerTest, NoMemoryForThePackedDataOrTheImage) {
  const Bytes file = Container(SampleKernelBytes());
  // Starts as the out-of-memory status so that the loop is entered; any other result ends it.
  EFI_STATUS status = EFI_OUT_OF_RESOURCES;
  // Each round lets one more allocation succeed, so every allocation of the load gets its turn to
  // fail. If a load made five, rounds 0 to 4 would run out of memory and round 5 would succeed.
  // The bound of 100 ends a load that never gets through.
  for (int allowed = 0; status == EFI_OUT_OF_RESOURCES && allowed < 100; ++allowed) {
    SCOPED_TRACE(allowed);
    SetUp();
    // Added here and not through LoadFrom, so that the file is in place before the pool is counted
    // and the limit is set.
    volume->AddFile(kPrelinked, file, kAnyTime);
    const size_t pool = machotest::LivePoolRecords();
    simfw::FailAllocationsAfter(allowed);
    KernelImageInfo info = {};
    status = LoadKernelCache(&info, BootPath());
    // The limit is lifted before the checks and TearDown, which must not run short of memory
    // themselves.
    simfw::FailAllocationsAfter(-1);
    if (status == EFI_OUT_OF_RESOURCES) {
      EXPECT_EQ(machotest::LivePoolRecords(), pool) << "pool blocks leaked";
      EXPECT_FALSE(PublishedChecksum());
    }
    TearDown();
  }
  EXPECT_EQ(status, EFI_SUCCESS) << "enough memory in the end";
}

// The bare kernel: the kernel path, opened as a kernel file.
class KernelCacheBareKernelTest : public KernelCacheFixture {};

TEST_F(KernelCacheBareKernelTest, LoadsTheKernelPath) {
  const Bytes kernel = SampleKernelBytes();
  struct Case {
    const char *what;
    const char *path;
    std::optional<Bytes> devicePath;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"the kernel path", kKernelPath, std::nullopt, EFI_SUCCESS},
      {"another kernel path", "kernel.test", std::nullopt, EFI_SUCCESS},
      {"a missing kernel", "System\\Library\\Kernels\\none", std::nullopt, EFI_NOT_FOUND},
      {"no kernel path", nullptr, std::nullopt, EFI_NOT_FOUND},
      // A kernel device path only works on a load-file boot.
      {"a kernel device path on a volume", kKernelPath, simfw::DevicePathBuilder().File(u"\\kernel").End(),
       EFI_UNSUPPORTED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // Both kernels exist in every case, so a failing case fails because of the path it was given.
    volume->AddFile(kKernelPath, kernel);
    volume->AddFile("kernel.test", kernel);
    ApplySettings({.kernel = c.path, .kernelDevicePath = c.devicePath});
    KernelImageInfo info = {};
    EXPECT_EQ(LoadKernelFile(&info), c.status);
    // On failure the zero from the initialiser must still be there. On success the entry lies
    // kCodeOffset bytes into the image placed at 0x200000.
    EXPECT_EQ(info.entryPhysical, c.status == EFI_SUCCESS ? 0x200000u + machotest::kCodeOffset : 0u);
    EXPECT_FALSE(PublishedChecksum()) << "the bare kernel publishes no checksum";
    TearDown();
  }
}

}  // namespace
