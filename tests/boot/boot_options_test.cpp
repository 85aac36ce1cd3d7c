// Gathering the boot options: which source wins, what each option and flag does, what
// a safe, network or recovery boot changes, and that bad NVRAM stays harmless.
#include <string>
#include <vector>

#include "state/boot_mode.h"
#include "boot/boot_options.h"
#include "boot/boot_options_steps.h"
#include "boot/boot_volume.h"
#include "state/kernel_command_line.h"
#include "state/kernel_slide.h"
#include "firmware/device_path.h"
#include "firmware/file.h"
#include "firmware/memory.h"
#include "firmware/text.h"
#include "plist/plist.h"
#include "tests/boot/boot_fixtures.h"
#include "tests/support/sim_test.h"

namespace {

using boot_fixtures::ConfigPlist;
using boot_fixtures::Text;
using simfw::Bytes;

// One slide value moves the kernel by 2 MiB, so the tests write offsets as value times step:
// "slide=5" is 5 * 0x200000 = 0xA00000 bytes.
constexpr UINT64 kSlideStep = 1ull << 21;
constexpr char kConfigPath[] = "Library\\Preferences\\SystemConfiguration\\com.dadoz.Boot.plist";

class BootOptionsTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    Prepare();
  }
  void TearDown() override { ReleaseGathered(); }

  // A fresh firmware with a disk boot volume holding the kernel, and a slid start (value 3).
  void Prepare() {
    // What the last round gathered is released while the firmware it was allocated from still
    // stands; the reset on the next line replaces that firmware.
    ReleaseGathered();
    simfw::Reset();
    volume = &simfw::AddVolume(simfw::DevicePathBuilder().Pci(0, 0x1F).End());
    volume->AddFile("System\\Library\\Kernels\\kernel", Text("kernel"));
    devicePath = GetHandleDevicePath(volume->handle);
    filePath = boot_fixtures::FilePath(u"\\System\\Library\\CoreServices\\dida.zur");
    // The kernel file has to be on the volume before this call: it makes the volume root the root
    // folder, so the configuration is then looked up from the root. A failed ASSERT leaves only
    // this helper, not the test that called it.
    ASSERT_EQ(OpenBootVolume(volume->handle, filePath, true), EFI_SUCCESS);
    // Value 3 is what a row sees when no option changes the slide: 3 * 2 MiB = 6 MiB.
    SetKernelSlide(true, 3);
  }
  // Runs at the start of each Prepare and again at TearDown, so it has to stand being called twice
  // in a row. Clearing the pointer keeps the second call from freeing the same line again; the
  // very first call passes null to PoolFree.
  void ReleaseGathered() {
    BootFileSettingsRelease();
    PoolFree(line);
    line = nullptr;
  }
  // The line of an earlier call is freed first, so a test may gather several times without
  // leaking. The new line stays in the fixture for later checks and for release. A null line is
  // turned into "<null>", because building a std::string from a null pointer is undefined; the
  // comparison then simply fails.
  std::string Gather(const std::string &options) {
    PoolFree(line);
    line = nullptr;
    EXPECT_EQ(GatherBootOptions(options.c_str(), &line, devicePath, filePath), EFI_SUCCESS) << options;
    return line ? line : "<null>";
  }
  // Text adds no terminating zero, so the variable holds just the characters: "-v" is stored as
  // two bytes, and the reader has to end the string itself.
  void SetBootArgs(const std::string &text) {
    simfw::SetVariable(u"boot-args", LOADER_VENDOR_VARIABLE_GUID, 7, Text(text));
  }
  // Writes to the volume of the current Prepare. Call it after Prepare and before Gather, since
  // Prepare resets the firmware and adds a new, empty volume.
  void SetConfig(const std::vector<std::pair<std::string, std::string>> &strings) {
    volume->AddFile(kConfigPath, ConfigPlist(strings));
  }

  simfw::SimVolume *volume = nullptr;
  // Handed to the gathering next to the load options. A test may replace it to make the boot look
  // like one from another device, without opening another volume.
  const EFI_DEVICE_PATH_PROTOCOL *devicePath = nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *filePath = nullptr;
  // Pool memory that belongs to the fixture once the gathering has stored it here; ReleaseGathered
  // frees it.
  CHAR8 *line = nullptr;
};

struct NameCase {
  const char *options;
  const char *kernelOptions;
};

// A first word counts as the image's name when it starts with a letter or a separator and is not
// followed by '='. Blanks around the name go with it, as the tab in the second row shows. When
// nothing is left the result must be "" and not null, which EXPECT_STREQ tells apart.
TEST(BootOptionsNames, TheImageNameIsSkippedOnlyWhenItIsOne) {
  const NameCase cases[] = {
      {"dida.zur -v", "-v"},
      {"  \\System\\Library\\CoreServices\\dida.zur\t -s", "-s"},
      {"/dida.zur", ""},
      {"dida.zur", ""},
      {"rd=disk0s2 -v", "rd=disk0s2 -v"},  // followed by '=': an option
      {"-v dida.zur", "-v dida.zur"},      // a flag first
      {"9lives -v", "9lives -v"},          // neither a letter nor a separator
      {"  ", ""},
      {"", ""},
  };
  for (const auto &c : cases) EXPECT_STREQ(SkipImageName(c.options), c.kernelOptions) << c.options;
}

struct PrecedenceCase {
  const char *name;
  const char *options;
  const char *bootArgs;     // null: no NVRAM "boot-args"
  const char *kernelFlags;  // null: no configuration file
  UINT32 modeBefore;        // from the hot keys
  const char *expectedLine;
  UINT32 expectedBits;  // among kShownBits
};

// The mode is compared as a whole after masking with these bits. Others, such as BOOT_MODE_SLIDE
// from the slid start in Prepare, would otherwise fail rows that say nothing about them.
constexpr UINT32 kShownBits = BOOT_MODE_SAFE | BOOT_MODE_VERBOSE | BOOT_MODE_SINGLE_USER | BOOT_MODE_NO_PANIC_DIALOG;

// The line is built word by word from the load options, then NVRAM, then the configuration, with a
// space before each word. A word is left out when its option name is already in the line: after
// "-v debug=1" from NVRAM, "debug=2 -s" from the configuration adds only " -s". Flags implied by
// the hot keys come last, unless the line has them.
TEST_F(BootOptionsTest, CommandLineTakesEachOptionFromTheFirstSourceThatNamesIt) {
  const PrecedenceCase cases[] = {
      {"image name and a flag", "dida.zur -v", nullptr, nullptr, 0, " -v", BOOT_MODE_VERBOSE},
      {"an option first", "rd=disk0s2", nullptr, nullptr, 0, " rd=disk0s2", 0},
      {"load options before NVRAM", "slide=5", "slide=7", nullptr, 0, " slide=5", 0},
      {"safe load options: NVRAM unread", "-x", "-v", nullptr, 0, " -x", BOOT_MODE_SAFE},
      {"NVRAM before the configuration", "", "-v debug=1", "debug=2 -s", 0, " -v debug=1 -s",
       BOOT_MODE_VERBOSE | BOOT_MODE_SINGLE_USER},
      {"all three, in order", "a=1", "b=2", "c=3", 0, " a=1 b=2 c=3", 0},
      {"a word named twice in one source", "-v -v", nullptr, nullptr, 0, " -v", BOOT_MODE_VERBOSE},
      {"option names compare without case", "DEBUG=1", "debug=2", nullptr, 0, " DEBUG=1", 0},
      {"a verbose key appends -v", "a=1", nullptr, nullptr, BOOT_MODE_VERBOSE, " a=1 -v", BOOT_MODE_VERBOSE},
      {"single-user key", "", nullptr, nullptr, BOOT_MODE_VERBOSE | BOOT_MODE_SINGLE_USER, " -s -v",
       BOOT_MODE_VERBOSE | BOOT_MODE_SINGLE_USER},
      {"flag already in the line", "-v", nullptr, nullptr, BOOT_MODE_VERBOSE, " -v", BOOT_MODE_VERBOSE},
      {"safe key: NVRAM unread, -x appended", "", "-v", nullptr, BOOT_MODE_SAFE, " -x", BOOT_MODE_SAFE},
      {"-s from NVRAM is single-user and verbose", "", "-s", nullptr, 0, " -s",
       BOOT_MODE_SINGLE_USER | BOOT_MODE_VERBOSE},
      {"-x from the configuration", "", nullptr, "-x", 0, " -x", BOOT_MODE_SAFE},
      {"no panic dialog", "-no_panic_dialog", nullptr, nullptr, 0, " -no_panic_dialog", BOOT_MODE_NO_PANIC_DIALOG},
      {"nothing anywhere", "", nullptr, nullptr, 0, "", 0},
  };
  for (const auto &c : cases) {
    Prepare();
    if (c.bootArgs) SetBootArgs(c.bootArgs);
    if (c.kernelFlags) SetConfig({{"Kernel Flags", c.kernelFlags}});
    // The hot-key bits must be set before the gathering, because a safe boot decides whether NVRAM
    // is read at all: with BOOT_MODE_SAFE set here, "-v" in "boot-args" never reaches the line.
    BootModeUpdate(c.modeBefore, 0);
    EXPECT_EQ(Gather(c.options), c.expectedLine) << c.name;
    // The line and the mode are checked apart because they can differ: "-s" from NVRAM also sets
    // the verbose bit, yet no "-v" is added to the line, while a verbose key does add one.
    EXPECT_EQ(BootModeTest(kShownBits), c.expectedBits) << c.name;
  }
}

TEST_F(BootOptionsTest, AssembledLineWithoutSourcesHoldsOnlyTheImpliedFlags) {
  BootModeUpdate(BOOT_MODE_SAFE | BOOT_MODE_SINGLE_USER | BOOT_MODE_VERBOSE | BOOT_MODE_NETWORK, 0);
  // Null stands for a source that is not there. With all three missing, the result is still a line
  // of its own, holding just the flags the mode bits call for, and the caller frees it.
  CHAR8 *assembled = AssembleKernelCommandLine(nullptr, nullptr, nullptr);
  ASSERT_NE(assembled, nullptr);
  EXPECT_STREQ(assembled, " -x -s -v srv=1");
  PoolFree(assembled);
  // The room for the flags is fixed: long sources still leave it whole.
  const std::string longOptions(3000, 'a');
  // The mode bits set at the top still hold, so the same flags are due. The result is 1 + 3000
  // characters for the long word, 4 for " b c" and 15 for the flags, 3020 in all; a buffer sized
  // without the flags would cut them off.
  assembled = AssembleKernelCommandLine(longOptions.c_str(), "b c", nullptr);
  ASSERT_NE(assembled, nullptr);
  EXPECT_EQ(std::string(assembled), " " + longOptions + " b c -x -s -v srv=1");
  PoolFree(assembled);
}

struct SlideCase {
  const char *name;
  const char *options;
  const char *configSlide;  // null: none
  bool rdrand;              // the random value then comes from RDRAND: 0x34
  UINT64 expectedOffset;    // 0: unslid
};

// Values from 0 to 255 are accepted; others leave the slide at the 3 set by Prepare. The largest
// one lands at 255 + 129 = 384 steps, which is 768 MiB. A safe boot ends unslid even when a valid
// value is given.
TEST_F(BootOptionsTest, SlideOptionTable) {
  const SlideCase cases[] = {
      {"no slide option keeps the first slide", "", nullptr, false, 3 * kSlideStep},
      {"a value", "slide=5", nullptr, false, 5 * kSlideStep},
      {"zero turns it off", "slide=0", nullptr, false, 0},
      {"out of range is ignored", "slide=300", nullptr, false, 3 * kSlideStep},
      {"negative is ignored", "slide=-1", nullptr, false, 3 * kSlideStep},
      {"largest value", "slide=255", nullptr, false, (255 + 129) * kSlideStep},
      {"no value picks a new random one", "dida.zur slide", nullptr, true, 0x34 * kSlideStep},
      {"a first word alone is the image's name", "slide", nullptr, true, 3 * kSlideStep},
      {"a value that reads as 0 is 0", "slide=abc", nullptr, false, 0},
      {"from the configuration", "", "7", false, 7 * kSlideStep},
      {"the command line before the configuration", "slide=9", "7", false, 9 * kSlideStep},
      {"safe boots are never slid", "-x slide=5", nullptr, false, 0},
  };
  for (const auto &c : cases) {
    // A slide chosen by one row would otherwise be the starting slide of the next; Prepare puts it
    // back to 3.
    Prepare();
    if (c.configSlide) SetConfig({{"slide", c.configSlide}});
    if (c.rdrand) {
      simfw::SetProcessorSignature(0x000306A9, true);
      // The low byte of this number is the slide: 0x34 is 52, so the offset is 52 * 2 MiB = 104
      // MiB. The row where "slide" is the first word queues it too, so that taking the word for an
      // option would show as 52 steps instead of 3.
      simfw::Cpu().rdrand = {0x1234u};
    }
    Gather(c.options);
    EXPECT_EQ(GetSlideOffset(), c.expectedOffset) << c.name;
    // The mode bit and the offset have to agree: a bit left set with offset 0, or a slide without
    // the bit, fails the row.
    EXPECT_EQ(BootModeTest(BOOT_MODE_SLIDE) != 0, c.expectedOffset != 0) << c.name;
  }
}

TEST_F(BootOptionsTest, AnUnslidStartStaysUnslidWhateverSlideSays) {
  // Replaces the slid start from Prepare. The valid "slide=5" that follows must not switch the
  // slide on again: a start that was unslid can only stay so.
  SetKernelSlide(false, 0);  // Command-S with minus
  Gather("slide=5");
  EXPECT_EQ(GetSlideOffset(), 0u);
  EXPECT_FALSE(BootModeTest(BOOT_MODE_SLIDE));
}

// The expected strings are the settings after gathering, not the option texts: separators are
// already turned into backslashes, and an option with an empty value counts as not given.
struct PathCase {
  const char *name;
  const char *options;
  std::vector<std::pair<std::string, std::string>> config;
  const char *kernel;  // expected settings; null: absent
  const char *kernelCache;
  // True when an option or the configuration named the cache. It is kept apart from the path,
  // because failing to load a named cache ends the boot.
  bool cacheNamed;
  const char *ramDisk;
  bool customKernel;
};

// The custom-kernel bit depends on the kernel's name, not on whether the option was given:
// "Kernel=/kernel" leaves it clear, while "Kernel" and "kernel.test" set it. The name is compared
// with case, unlike the option names.
TEST_F(BootOptionsTest, KernelKernelCacheAndRamDiskOptions) {
  const char *kDefault = "System\\Library\\Kernels\\kernel";
  const std::vector<PathCase> cases = {
      {"nothing named: the default kernel", "", {}, kDefault, nullptr, false, nullptr, false},
      {"the default kernel by name", "Kernel=/kernel", {}, "\\kernel", nullptr, false, nullptr, false},
      {"kernel without a separator", "Kernel=kernel", {}, "kernel", nullptr, false, nullptr, false},
      {"another kernel", "Kernel=kernel.test", {}, "kernel.test", nullptr, false, nullptr, true},
      {"kernel names compare with case", "Kernel=Kernel", {}, "Kernel", nullptr, false, nullptr, true},
      {"slashes become backslashes",
       "Kernel=/System/Library/Kernels/kernel.dev",
       {},
       "\\System\\Library\\Kernels\\kernel.dev",
       nullptr,
       false,
       nullptr,
       true},
      {"an empty value changes nothing", "Kernel=", {}, kDefault, nullptr, false, nullptr, false},
      {"a quoted kernel cache", "\"Kernel Cache\"=/caches/kc", {}, kDefault, "\\caches\\kc", true, nullptr, false},
      {"a quoted RAM disk", "\"RAM Disk\"=disk.dmg", {}, kDefault, nullptr, false, "disk.dmg", false},
      {"RAM alone is not the RAM disk", "RAM=disk.dmg", {}, kDefault, nullptr, false, nullptr, false},
      {"from the configuration",
       "",
       {{"Kernel", "k2"}, {"Kernel Cache", "kc2"}, {"RAM Disk", "rd2"}},
       "k2",
       "kc2",
       true,
       "rd2",
       true},
      {"the command line before the configuration",
       "Kernel=k1",
       {{"Kernel", "k2"}},
       "k1",
       nullptr,
       false,
       nullptr,
       true},
      {"an empty configuration value changes nothing",
       "",
       {{"Kernel Cache", ""}},
       kDefault,
       nullptr,
       false,
       nullptr,
       false},
  };
  for (const auto &c : cases) {
    Prepare();
    // An empty list means no configuration file on the volume, which is not the same as a file
    // with an empty dictionary.
    if (!c.config.empty()) SetConfig(c.config);
    Gather(c.options);
    const BootFileSettings &s = GetBootFileSettings();
    // With a null expectation EXPECT_STREQ passes only when the setting is null as well, so a
    // setting left as an empty string fails the row.
    EXPECT_STREQ(s.kernelPath, c.kernel) << c.name;
    EXPECT_STREQ(s.kernelCachePath, c.kernelCache) << c.name;
    EXPECT_EQ(s.kernelCacheNamed, c.cacheNamed) << c.name;
    EXPECT_STREQ(s.ramDiskPath, c.ramDisk) << c.name;
    EXPECT_EQ(BootModeTest(BOOT_MODE_CUSTOM_KERNEL) != 0, c.customKernel) << c.name;
    // A disk boot opens these paths on the boot volume: no device paths are made up.
    EXPECT_EQ(s.kernelDevicePath, nullptr) << c.name;
    EXPECT_EQ(s.kernelCacheDevicePath, nullptr) << c.name;
  }
}

TEST_F(BootOptionsTest, TheKernelEntryIsNotAlsoTheKernelCache) {
  // The line lookup alone would give "Kernel Cache" the value of the entry "Kernel": the
  // kernel would become a named cache, whose failure ends the boot.
  Gather("Kernel=kernel.test \"Kernel Cache\"=kc");
  EXPECT_STREQ(GetKernelPath(), "kernel.test");
  EXPECT_STREQ(GetKernelCachePath(), "kc");
  Prepare();
  // The option name in lower case still sets the kernel path, and "Kernel Cache" must stay absent
  // even though its first word matches the entry.
  Gather("kernel=k1 rd=x");
  EXPECT_STREQ(GetKernelPath(), "k1");
  EXPECT_EQ(GetKernelCachePath(), nullptr);
  EXPECT_FALSE(IsKernelCacheNamed());
}

struct RecoveryVariableCase {
  const char *name;
  int bytes;  // -1: no variable
  UINT32 modeBefore;
  bool network;
  bool requested;
};

// The presence of the variable is what counts, not its contents: 64 bytes, more than the reader's
// buffer holds, still ask for recovery. A hibernation resume and a network boot ignore it.
TEST_F(BootOptionsTest, RecoveryBootModeVariableTable) {
  const RecoveryVariableCase cases[] = {
      {"absent", -1, 0, false, false},
      {"present", 1, 0, false, true},
      {"larger than the buffer", 64, 0, false, true},
      {"on a hibernation resume", 1, BOOT_MODE_HIBERNATE_RESUME, false, false},
      {"on a network boot", 1, 0, true, false},
  };
  for (const auto &c : cases) {
    Prepare();
    if (c.bytes >= 0)
      simfw::SetVariable(u"recovery-boot-mode", LOADER_VENDOR_VARIABLE_GUID, 7, Bytes(static_cast<size_t>(c.bytes), 1));
    const uint8_t mac[6] = {0x52, 0x54, 0, 0, 0, 1};
    // Only the path given to the gathering changes; the volume opened by Prepare is still the
    // disk. The row therefore shows that the MAC node in the device path is enough to make this a
    // network boot here.
    if (c.network) devicePath = boot_fixtures::KeepPath(simfw::DevicePathBuilder().Pci(0, 0x19).Mac(mac).End());
    BootModeUpdate(c.modeBefore, 0);
    Gather("");
    EXPECT_EQ(BootModeTest(BOOT_MODE_RECOVERY_REQUESTED) != 0, c.requested) << c.name;
    // Gathering only reads the variable. It has to be there afterwards, whether the request was
    // taken or ignored.
    if (c.bytes >= 0) EXPECT_TRUE(simfw::GetVariable(u"recovery-boot-mode", LOADER_VENDOR_VARIABLE_GUID)) << c.name;
  }
}

// A network boot: the boot device has a MAC node and serves files through load-file.
class NetworkBootOptionsTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    Prepare(true);
  }
  void TearDown() override {
    BootFileSettingsRelease();
    PoolFree(line);
  }
  // The load-file device is added in both cases, and the flag picks which device is opened as the
  // boot volume. In a disk boot it is there but must not be used.
  void Prepare(bool networkBoot) {
    BootFileSettingsRelease();
    PoolFree(line);
    line = nullptr;
    simfw::Reset();
    const uint8_t mac[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x56};
    device = &simfw::AddLoadFileDevice(simfw::DevicePathBuilder().Pci(0, 0x19).Mac(mac).End());
    if (networkBoot) {
      devicePath = GetHandleDevicePath(device->handle);
      ASSERT_EQ(OpenBootVolume(device->handle, nullptr, true), EFI_SUCCESS);
      // With no file system on the device, opening has to fall back to load-file. Checked here so
      // that the tests below do not pass or fail for the wrong reason.
      ASSERT_TRUE(IsLoadFileBoot());
    } else {
      auto &disk = simfw::AddVolume(simfw::DevicePathBuilder().Pci(0, 0x1F).End());
      disk.AddFile("System\\Library\\Kernels\\kernel", Text("k"));
      devicePath = GetHandleDevicePath(disk.handle);
      ASSERT_EQ(OpenBootVolume(disk.handle, nullptr, true), EFI_SUCCESS);
    }
    // The folder of this path is the base for files fetched beside the loader: "k\kernel.net"
    // becomes "\boot\k\kernel.net".
    filePath = boot_fixtures::FilePath(u"\\boot\\dida.zur");
  }
  void Gather(const std::string &options) {
    PoolFree(line);
    line = nullptr;
    ASSERT_EQ(GatherBootOptions(options.c_str(), &line, devicePath, filePath), EFI_SUCCESS);
  }
  // The text is copied into the result before its pool memory is freed, so callers own nothing.
  static std::string TextOf(const EFI_DEVICE_PATH_PROTOCOL *path) {
    CHAR8 *text = DevicePathToFileText(path, true);
    std::string result = text ? text : "<none>";
    PoolFree(text);
    return result;
  }
  simfw::SimLoadFileDevice *device = nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *devicePath = nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *filePath = nullptr;
  CHAR8 *line = nullptr;
};

TEST_F(NetworkBootOptionsTest, WithoutVariablesTheKernelCacheBesideTheLoaderIsNamed) {
  Gather("");
  // The network bit comes from the gathering, which also appends "srv=1" to the line. The cache
  // chosen without any option counts as named, so a failure to load it ends the boot.
  EXPECT_TRUE(BootModeTest(BOOT_MODE_NETWORK));
  EXPECT_STREQ(line, " srv=1");
  EXPECT_STREQ(GetKernelCachePath(), "x86_64\\kernelcache");
  EXPECT_EQ(TextOf(GetKernelCacheDevicePath()), "\\boot\\x86_64\\kernelcache");
  EXPECT_TRUE(IsKernelCacheNamed());
  EXPECT_EQ(GetKernelPath(), nullptr) << "a network boot has no default kernel path";
}

TEST_F(NetworkBootOptionsTest, PathOptionsAreFetchedBesideTheLoader) {
  Gather("Kernel=k/kernel.net");
  EXPECT_STREQ(GetKernelPath(), "k\\kernel.net");
  EXPECT_EQ(TextOf(GetKernelDevicePath()), "\\boot\\k\\kernel.net");
  EXPECT_TRUE(BootModeTest(BOOT_MODE_CUSTOM_KERNEL));
}

TEST_F(NetworkBootOptionsTest, TheConfigurationIsFetchedBesideTheLoader) {
  // The file beside the loader comes first, whatever "config" names.
  device->AddFile("boot\\com.dadoz.Boot.plist", ConfigPlist({{"Kernel Flags", "from=net"}}));
  device->AddFile("boot\\other.plist", ConfigPlist({{"Kernel Flags", "from=other"}}));
  Gather("config=other");
  EXPECT_STREQ(line, " config=other from=net srv=1");
  // The index on the next line is valid only when at least one request was made, so this check has
  // to stop the test. The first request must be for the file beside the loader, before the one
  // "config" names.
  ASSERT_FALSE(device->calls.empty());
  EXPECT_EQ(simfw::Narrow(device->calls[0].path), "\\boot\\com.dadoz.Boot.plist");
  // Without it, "config" names one fetched from the same place, as it stands.
  Prepare(true);
  device->AddFile("boot\\other.plist", ConfigPlist({{"Kernel Flags", "from=other"}}));
  // The value is a name without its extension: "other" is fetched as "\boot\other.plist". The word
  // itself stays in the kernel's line.
  Gather("config=other");
  EXPECT_STREQ(line, " config=other from=other srv=1");
}

struct BootFileVariableCase {
  const char *name;
  bool networkBoot;
  const char16_t *variable;
  Bytes contents;
  const char *kernelCache;  // expected; null: absent
  const char *kernel;
  bool cacheNamed;
};

Bytes DiskFilePath(const std::u16string &file) { return simfw::DevicePathBuilder().Pci(0, 0x1F).File(file).End(); }
// Uses the same PCI device and MAC address as the device in Prepare. The MAC node is what sets it
// apart in kind from the disk path above.
Bytes NetworkFilePath(const std::u16string &file) {
  const uint8_t mac[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x56};
  return simfw::DevicePathBuilder().Pci(0, 0x19).Mac(mac).File(file).End();
}

TEST_F(NetworkBootOptionsTest, BootFileVariablesMustMatchTheBootAndHoldAWholeDevicePath) {
  Bytes overlong = DiskFilePath(u"\\x\\cache");
  // Bytes 2 and 3 of a device path node hold its length, low byte first, so the first node now
  // claims at least 240 bytes. Following that length would read past the end of the variable.
  overlong[2] = 0xF0;  // the first node claims more bytes than the variable has
  const char *kDefaultKernel = "System\\Library\\Kernels\\kernel";
  // The setting keeps only the last part of the path, so "\srv\kc.bin" gives "kc.bin". A dropped
  // variable leaves what the boot would have had without it: the cache beside the loader on a
  // network, the default kernel on a disk. A cache from a variable is named on a network boot but
  // not on a disk boot.
  const std::vector<BootFileVariableCase> cases = {
      {"network cache on a network boot", true, u"efi-boot-kernelcache-data", NetworkFilePath(u"\\srv\\kc.bin"),
       "kc.bin", nullptr, true},
      {"disk cache on a network boot: dropped", true, u"efi-boot-kernelcache-data", DiskFilePath(u"\\x\\kc"),
       "x86_64\\kernelcache", nullptr, true},
      {"network kernel on a network boot", true, u"efi-boot-file-data", NetworkFilePath(u"\\srv\\kernel"), nullptr,
       "kernel", false},
      {"disk cache on a disk boot", false, u"efi-boot-kernelcache-data", DiskFilePath(u"\\x\\kc"), "kc", kDefaultKernel,
       false},
      {"network cache on a disk boot: dropped", false, u"efi-boot-kernelcache-data", NetworkFilePath(u"\\kc"), nullptr,
       kDefaultKernel, false},
      {"a node longer than the variable: dropped", false, u"efi-boot-kernelcache-data", overlong, nullptr,
       kDefaultKernel, false},
      {"three bytes: dropped", false, u"efi-boot-kernelcache-data", Bytes{4, 4, 8}, nullptr, kDefaultKernel, false},
      {"no end node inside: dropped", false, u"efi-boot-file-data", Bytes{1, 1, 6, 0, 0, 0x1F, 1, 1}, nullptr,
       kDefaultKernel, false},
  };
  for (const auto &c : cases) {
    Prepare(c.networkBoot);
    simfw::SetVariable(c.variable, LOADER_VENDOR_VARIABLE_GUID, 7, c.contents);
    Gather("");
    EXPECT_STREQ(GetKernelCachePath(), c.kernelCache) << c.name;
    EXPECT_STREQ(GetKernelPath(), c.kernel) << c.name;
    EXPECT_EQ(IsKernelCacheNamed(), c.cacheNamed) << c.name;
    // StrCompare gives 0 for equal texts, so this runs for the network cache row alone. The device
    // path must be kept whole: its size equals that of the variable, not just of its file node.
    if (c.kernelCache && !StrCompare(c.kernelCache, "kc.bin")) {
      ASSERT_NE(GetKernelCacheDevicePath(), nullptr);
      EXPECT_EQ(DevicePathSize(GetKernelCacheDevicePath()), c.contents.size()) << c.name;
    }
  }
}

TEST_F(NetworkBootOptionsTest, TheCacheVariableIsPreferredAndSafeBootsReadNeither) {
  simfw::SetVariable(u"efi-boot-kernelcache-data", LOADER_VENDOR_VARIABLE_GUID, 7, NetworkFilePath(u"\\kc.bin"));
  simfw::SetVariable(u"efi-boot-file-data", LOADER_VENDOR_VARIABLE_GUID, 7, NetworkFilePath(u"\\kernel.bin"));
  Gather("");
  EXPECT_STREQ(GetKernelCachePath(), "kc.bin");
  // With both variables set, the cache one wins and the kernel one leaves no trace.
  EXPECT_EQ(GetKernelPath(), nullptr);
  Prepare(true);
  simfw::SetVariable(u"efi-boot-kernelcache-data", LOADER_VENDOR_VARIABLE_GUID, 7, NetworkFilePath(u"\\kc.bin"));
  Gather("-x");
  EXPECT_STREQ(GetKernelCachePath(), "x86_64\\kernelcache");
  EXPECT_STREQ(line, " -x srv=1");
}

TEST_F(BootOptionsTest, FailuresToAllocate) {
  // The copy of the load options is the first allocation.
  simfw::FailAllocationsAfter(0);
  // Called directly, since the Gather helper expects success.
  EXPECT_EQ(GatherBootOptions("-v", &line, devicePath, filePath), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(line, nullptr);
  simfw::FailAllocationsAfter(-1);
}

// Whichever allocation fails, the gathering ends with EFI_OUT_OF_RESOURCES and keeps
// nothing; it never goes on without the command line, the kernel path or a source it
// could not read. Once every allocation succeeds the result is the full one.
TEST_F(BootOptionsTest, AnAllocationFailureAnywhereEndsTheGathering) {
  const std::string options = "dida.zur Kernel=k rd=x";
  // The parsed configuration stays for the whole boot (its nodes and texts are the
  // parser's), so the leak check is made on the sweep without one.
  for (const bool withConfig : {true, false}) {
    // Each round needs the same starting point, because the limit counts allocations: a setting
    // left from the round before could change which one the limit hits.
    auto arrange = [&] {
      Prepare();
      SetBootArgs("debug=0x100 -v");
      if (withConfig) SetConfig({{"Kernel Flags", "cfg=1"}, {"Kernel Cache", "cache\\kc"}});
    };
    arrange();
    // A run without a limit gives the line to compare with. The checks after it make sure that
    // every source took part, so that the sweep really passes through their allocations.
    const std::string full = Gather(options);
    ASSERT_STREQ(GetKernelPath(), "k");
    ASSERT_NE(full.find("debug=0x100"), std::string::npos);
    if (withConfig) ASSERT_NE(full.find("cfg=1"), std::string::npos);

    int failuresSeen = 0;
    for (int n = 0; n < 1000; ++n) {
      arrange();
      // Taken after the arranging, so what the setup allocates does not count, and before the
      // limit is set.
      const LeakCheck before;
      simfw::FailAllocationsAfter(n);
      // A junk value that is not null: the check below then proves that the failing call itself
      // cleared the output.
      line = reinterpret_cast<CHAR8 *>(1);
      const EFI_STATUS status = GatherBootOptions(options.c_str(), &line, devicePath, filePath);
      // The limit is lifted at once, before the checks and the next arranging need memory of their
      // own.
      simfw::FailAllocationsAfter(-1);
      if (status == EFI_OUT_OF_RESOURCES) {
        ++failuresSeen;
        EXPECT_EQ(line, nullptr) << n;
        EXPECT_EQ(GetKernelPath(), nullptr) << n;
        EXPECT_EQ(GetKernelCachePath(), nullptr) << n;
        if (!withConfig) before.ExpectBalanced("after a failed gathering");
        continue;
      }
      // Any status other than EFI_OUT_OF_RESOURCES must be success, so a failed allocation
      // reported as some other error is caught here.
      ASSERT_EQ(status, EFI_SUCCESS) << n;
      ASSERT_NE(line, nullptr) << n;
      EXPECT_EQ(std::string(line), full) << n << " allocations allowed";
      EXPECT_STREQ(GetKernelPath(), "k") << n;
      if (withConfig) EXPECT_STREQ(GetKernelCachePath(), "cache\\kc") << n;
      // The first limit large enough ends the sweep. If gathering makes k allocations, the rounds
      // 0 to k - 1 fail and round k succeeds; 1000 is only a ceiling.
      break;
    }
    // The options, "boot-args", the configuration's paths, file and parse, the line and
    // the kernel path: a failure of each was met on the way.
    EXPECT_GT(failuresSeen, withConfig ? 6 : 3) << withConfig;
  }
}

TEST_F(BootOptionsTest, EverythingGatheredIsReleased) {
  simfw::SetVariable(u"efi-boot-kernelcache-data", LOADER_VENDOR_VARIABLE_GUID, 7, DiskFilePath(u"\\x\\kc"));
  SetBootArgs("-v");
  const LeakCheck before;
  // Gathers one of each kind of kept memory: the cache's device path from the variable, the kernel
  // and RAM disk paths from the options, and the line.
  Gather("dida.zur Kernel=k \"RAM Disk\"=rd");
  EXPECT_NE(GetKernelCacheDevicePath(), nullptr);
  // Gathering again replaces what the first one kept.
  Gather("dida.zur Kernel=k2");
  EXPECT_STREQ(GetKernelPath(), "k2");
  // The second options name no RAM disk, so the path from the first gathering must be gone and not
  // carried over.
  EXPECT_EQ(GetRamDiskPath(), nullptr);
  ReleaseGathered();
  before.ExpectBalanced("by gathering");
}

}  // namespace
