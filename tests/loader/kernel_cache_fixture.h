// The kernel-loading tests' setting: a boot volume with its root folder open, a device tree
// with /chosen/memory-map, boot-file settings, the sample kernel and containers made by the
// same writer mkcache uses.
#pragma once
#include <zlib.h>

#include <cstring>
#include <optional>
#include <string>

#include "state/boot_mode.h"
#include "boot/boot_options.h"
#include "boot/boot_options_steps.h"
#include "firmware/device_path.h"
#include "firmware/file.h"
#include "firmware/memory.h"
#include "firmware/physical.h"
#include "firmware/text.h"
#include "handoff/chosen.h"
#include "devicetree/device_tree.h"
#include "machine/platform.h"
#include "loader/kernel_cache.h"
#include "tests/loader/macho_fixture.h"
#include "tools/lib/kernel_cache_writer.h"

namespace kernel_cache_test {

using machotest::Bytes;

constexpr char kKernelPath[] = "System\\Library\\Kernels\\kernel";
constexpr char kPrelinked[] = "System\\Library\\Prelinkedkernels\\prelinkedkernel";
constexpr char kStartupCache[] = "System\\Library\\Caches\\com.dadoz.kext.caches\\Startup\\kernelcache";
constexpr char kExtensions[] = "System\\Library\\Extensions";
// Must stay the same name as the UTF-16 Model property that SetUp adds, because Identity() builds
// the expected block from this copy.
constexpr char kModel[] = "Sample7,1";

// Starting from zero also clears Daylight and the padding fields, so two equal times match byte
// for byte.
inline EFI_TIME Time(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second,
                     uint32_t nanosecond = 0) {
  EFI_TIME t = {};
  t.Year = year;
  t.Month = month;
  t.Day = day;
  t.Hour = hour;
  t.Minute = minute;
  t.Second = second;
  t.Nanosecond = nanosecond;
  t.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  return t;
}

// The inner call yields Adler-32's start value, 1, which is therefore the result for empty data.
// The size must fit in zlib's uInt, as the cast drops higher bits.
inline uint32_t ZlibAdler32(const uint8_t *data, size_t size) {
  return static_cast<uint32_t>(adler32(adler32(0, nullptr, 0), data, static_cast<uInt>(size)));
}

inline Bytes SampleKernelBytes() { return machotest::Write(machotest::SampleKernel()); }

// The defaults describe a boot with just a kernel path. Tests name only what they change, as in
// {.kernel = nullptr, .cache = kPrelinked}; such initialisers must follow the order of declaration
// here.
struct Settings {
  const char *kernel = kKernelPath;
  const char *cache = nullptr;
  bool named = false;
  const char *ramDisk = nullptr;
  std::optional<Bytes> kernelDevicePath;
  std::optional<Bytes> cacheDevicePath;
  std::optional<Bytes> ramDiskDevicePath;
};

// The copy does not depend on the Bytes staying alive. They must hold a complete path with its end
// node, the only thing that tells DevicePathDuplicate where to stop.
inline EFI_DEVICE_PATH_PROTOCOL *PoolPath(const std::optional<Bytes> &bytes) {
  if (!bytes) return nullptr;
  return DevicePathDuplicate(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes->data()));
}

// The boot-file settings as the boot options would leave them.
inline void ApplySettings(const Settings &s) {
  BootFileSettings &settings = BootFileSettingsForGathering();
  // Every text and path is replaced, by null where none is given, so nothing of an earlier call
  // remains and ApplySettings({}) restores the defaults.
  ReplaceSettingText(settings.kernelPath, s.kernel ? StrDup(s.kernel) : nullptr);
  ReplaceSettingText(settings.kernelCachePath, s.cache ? StrDup(s.cache) : nullptr);
  ReplaceSettingText(settings.ramDiskPath, s.ramDisk ? StrDup(s.ramDisk) : nullptr);
  ReplaceSettingPath(settings.kernelDevicePath, PoolPath(s.kernelDevicePath));
  ReplaceSettingPath(settings.kernelCacheDevicePath, PoolPath(s.cacheDevicePath));
  ReplaceSettingPath(settings.ramDiskDevicePath, PoolPath(s.ramDiskDevicePath));
  settings.kernelCacheNamed = s.named;
}

// Stands in for BootArgsCreate, which makes the node the memory-map entries go under.
inline void PrepareMemoryMap() {
  // The true makes the node if it is missing; the lookups below pass false, so that checking for
  // an entry cannot create it.
  DeviceTreeNode *node = DeviceTreeFindNode("/chosen/memory-map", true);
  ASSERT_NE(node, nullptr);
  ChosenSetMemoryMapNode(node);
}

// A memory-map entry: (physical address, length), or nullopt.
inline std::optional<std::pair<uint32_t, uint32_t>> MemoryMapEntry(const std::string &name) {
  const DeviceTreeNode *node = DeviceTreeFindNode("/chosen/memory-map", false);
  UINT32 length = 0;
  const void *value = node ? DeviceTreeGetProperty(node, name.c_str(), &length) : nullptr;
  if (!value || length != 8) return std::nullopt;
  // Copied out because a property value need not be aligned for uint32_t.
  uint32_t words[2];
  std::memcpy(words, value, 8);
  return std::make_pair(words[0], words[1]);
}

// A missing node counts as zero, the same as a node without properties.
inline size_t PropertyCount(const char *path) {
  const DeviceTreeNode *node = DeviceTreeFindNode(path, false);
  size_t n = 0;
  for (const DeviceTreeProperty *p = node ? node->firstProperty : nullptr; p; p = p->next) ++n;
  return n;
}

// Tests with several cases call SetUp and TearDown themselves in each round, and the test
// framework calls them again around the whole test. TearDown therefore has to work when root is
// already null.
class KernelCacheFixture : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    bootPathBytes = simfw::DevicePathBuilder().Pci(0, 0x1F).End();
    volume = &simfw::AddVolume(bootPathBytes);
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
    ASSERT_EQ(simfw::SystemTable()->BootServices->HandleProtocol(volume->handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                                 reinterpret_cast<void **>(&fs)),
              EFI_SUCCESS);
    ASSERT_EQ(fs->OpenVolume(fs, &root), EFI_SUCCESS);
    FileSetBootVolume({root, nullptr});
    ASSERT_EQ(DeviceTreeInitialize(), EFI_SUCCESS);
    const std::u16string model = u"Sample7,1";
    // The length counts bytes and includes the NUL: 9 characters give (9 + 1) * 2 = 20.
    ASSERT_EQ(DeviceTreeAddProperty(DeviceTreeFindNode("/efi/platform", true), "Model", model.c_str(),
                                    static_cast<UINT32>((model.size() + 1) * 2), true),
              EFI_SUCCESS);
    // The settings live outside the fixture, so they are put back to the defaults before a test
    // changes them.
    ApplySettings({});
  }
  void TearDown() override {
    if (root) {
      FileSetBootVolume({});
      root->Close(root);
      root = nullptr;
    }
    // Checked after the root is closed, so that the fixture's own handle cannot count as a leak.
    EXPECT_EQ(volume->openFiles, 0) << "files left open";
  }

  // Points into bootPathBytes and is valid only until that vector changes, which each SetUp does.
  const EFI_DEVICE_PATH_PROTOCOL *BootPath() const {
    return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bootPathBytes.data());
  }
  // The identity block the loader should build, from the pieces it is made of.
  Bytes Identity(const std::string &pathText = kKernelPath) const {
    // Starts as zeros, so whatever the name and the root path do not fill is expected to be zero.
    Bytes identity(kKernelCacheIdentitySize, 0);
    std::memcpy(identity.data(), kModel, std::strlen(kModel));
    const Bytes root = kcache::RootPath(bootPathBytes, pathText);
    std::copy(root.begin(), root.end(), identity.begin() + 64);
    return identity;
  }
  // "boot-kernelcache-adler32" as published, or nullopt.
  static std::optional<uint32_t> PublishedChecksum() {
    const DeviceTreeNode *chosen = DeviceTreeFindNode("/chosen", false);
    UINT32 length = 0;
    const void *value = chosen ? DeviceTreeGetProperty(chosen, "boot-kernelcache-adler32", &length) : nullptr;
    // A property of any other length counts as not published, and the copy below stays within the
    // value.
    if (!value || length != 4) return std::nullopt;
    uint32_t v;
    std::memcpy(&v, value, 4);
    return v;
  }
  // A writer error is reported here with its own text, so that the loader's later refusal is not
  // taken for the cause. The test goes on, as gtest's ASSERT macros cannot be used in a function
  // that returns a value.
  static Bytes Container(const Bytes &image, kcache::Options options = {}) {
    const kcache::Written written = kcache::WriteContainer(image, options);
    EXPECT_TRUE(written.ok()) << written.error;
    return written.bytes;
  }

  Bytes bootPathBytes;
  // Belongs to the simulator, not to the fixture; each SetUp points it at a newly added volume.
  simfw::SimVolume *volume = nullptr;
  EFI_FILE_PROTOCOL *root = nullptr;
};

}  // namespace kernel_cache_test
