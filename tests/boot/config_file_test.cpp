// The configuration file: the copy beside the loader, else the one "config" names, and
// what a missing, broken or over-long one leaves behind.
#include <string>
#include <vector>

#include "state/boot_mode.h"
#include "boot/boot_options.h"
#include "boot/boot_volume.h"
#include "boot/config_file.h"
#include "firmware/device_path.h"
#include "firmware/memory.h"
#include "firmware/text.h"
#include "plist/plist.h"
#include "tests/boot/boot_fixtures.h"
#include "tests/support/sim_test.h"

namespace {

using boot_fixtures::ConfigPlist;
using boot_fixtures::Text;

// Builds a volume with chosen configuration files, runs the option gathering on it and looks at
// which file's "Kernel Flags" value comes out. Each table row starts from a fresh simulated volume
// and released settings, because the parsed dictionary is a global that outlives one gathering.
// The remaining tests cover the boot modes that skip the file, the exact length at which a named
// path stops fitting, and the statuses and memory left by a direct read.
constexpr char kBesideLoader[] = "System\\Library\\CoreServices\\com.dadoz.Boot.plist";
constexpr char kDefaultNamed[] = "Library\\Preferences\\SystemConfiguration\\com.dadoz.Boot.plist";

class ConfigFileTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    Prepare();
  }
  void TearDown() override { BootFileSettingsRelease(); }
  // Called by SetUp and again for each table row. The settings go first, while the simulated
  // firmware that their memory came from still exists; Reset then replaces that firmware.
  void Prepare() {
    BootFileSettingsRelease();
    simfw::Reset();
    volume = &simfw::AddVolume(simfw::DevicePathBuilder().Pci(0, 0x1F).End());
    volume->AddFile("System\\Library\\Kernels\\kernel", Text("kernel"));
    // The folder of this path is what "beside the loader" means here: it is the folder in
    // kBesideLoader.
    filePath = boot_fixtures::FilePath(u"\\System\\Library\\CoreServices\\dida.zur");
    ASSERT_EQ(OpenBootVolume(volume->handle, filePath, true), EFI_SUCCESS);
  }
  // "Kernel Flags" of the configuration the gathering settles on, or "<none>".
  std::string FlagsRead(const char *options) {
    CHAR8 *line = nullptr;
    EXPECT_EQ(GatherBootOptions(options, &line, GetHandleDevicePath(volume->handle), filePath), EFI_SUCCESS);
    // Freed before the lookup on purpose: the flags are read from the configuration dictionary,
    // not from the gathered line. Returning std::string copies them, so the result survives the
    // next release of the settings.
    PoolFree(line);
    const CHAR8 *flags = PlistGetString(nullptr, "Kernel Flags", nullptr);
    return flags ? flags : "<none>";
  }
  simfw::SimVolume *volume = nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *filePath = nullptr;
};

struct CandidateCase {
  const char *name;
  std::vector<std::pair<std::string, simfw::Bytes>> files;
  const char *options;
  const char *expectedFlags;
};

TEST_F(ConfigFileTest, BesideTheLoaderFirstThenTheNamedOne) {
  const simfw::Bytes notAPlist = Text("Kernel Flags = -v\n");
  // Each file carries its own flag value, so the result tells which one was read. A plain name
  // gets the configuration folder in front and ".plist" behind: "config=Custom" reads
  // Library\Preferences\SystemConfiguration\Custom.plist. A leading separator drops the folder:
  // "config=\Other\conf" reads Other\conf.plist.
  const std::vector<CandidateCase> cases = {
      {"beside the loader",
       {{kBesideLoader, ConfigPlist({{"Kernel Flags", "beside"}})},
        {kDefaultNamed, ConfigPlist({{"Kernel Flags", "named"}})}},
       "",
       "beside"},
      {"beside wins over config=",
       {{kBesideLoader, ConfigPlist({{"Kernel Flags", "beside"}})},
        {"Library\\Preferences\\SystemConfiguration\\x.plist", ConfigPlist({{"Kernel Flags", "x"}})}},
       "config=x",
       "beside"},
      {"none beside: the default name", {{kDefaultNamed, ConfigPlist({{"Kernel Flags", "named"}})}}, "", "named"},
      {"beside is not a property list",
       {{kBesideLoader, notAPlist}, {kDefaultNamed, ConfigPlist({{"Kernel Flags", "named"}})}},
       "",
       "named"},
      {"a name in the configuration folder",
       {{"Library\\Preferences\\SystemConfiguration\\Custom.plist", ConfigPlist({{"Kernel Flags", "custom"}})}},
       "config=Custom",
       "custom"},
      {"a path from the volume root",
       {{"Other\\conf.plist", ConfigPlist({{"Kernel Flags", "root"}})}},
       "config=\\Other\\conf",
       "root"},
      // The volume refuses '/': the loader turns it into the volume's separator.
      {"a path from the volume root with '/'",
       {{"Other\\conf.plist", ConfigPlist({{"Kernel Flags", "root"}})}},
       "config=/Other/conf",
       "root"},
      {"a name in a subfolder with '/'",
       {{"Library\\Preferences\\SystemConfiguration\\Sub\\c.plist", ConfigPlist({{"Kernel Flags", "sub"}})}},
       "config=Sub/c",
       "sub"},
      {"an empty config value is the default",
       {{kDefaultNamed, ConfigPlist({{"Kernel Flags", "named"}})}},
       "config=",
       "named"},
      {"neither is a property list", {{kBesideLoader, notAPlist}, {kDefaultNamed, notAPlist}}, "", "<none>"},
      {"no configuration at all", {}, "", "<none>"},
      {"a configuration without Kernel Flags", {{kDefaultNamed, ConfigPlist({{"Kernel", "k"}})}}, "", "<none>"},
  };
  for (const auto &c : cases) {
    Prepare();
    for (const auto &[path, bytes] : c.files) volume->AddFile(path, bytes);
    EXPECT_EQ(FlagsRead(c.options), c.expectedFlags) << c.name;
    // A candidate left open, even one that was rejected as no property list, would raise this
    // count to 2.
    EXPECT_EQ(volume->openFiles, 1) << c.name << ": only the root folder stays open";
  }
}

TEST_F(ConfigFileTest, SafeBootsReadItOnlyOnAnAuxiliaryPartition) {
  volume->AddFile(kDefaultNamed, ConfigPlist({{"Kernel Flags", "named"}}));
  BootModeUpdate(BOOT_MODE_SAFE, 0);
  EXPECT_EQ(FlagsRead(""), "<none>");
  // A null dictionary shows that the file was not loaded, rather than loaded and found to lack the
  // key.
  EXPECT_EQ(ConfigDictionary, nullptr);
  // The clear mask is 0, so the safe bit stays set: this is a safe boot on an auxiliary partition,
  // not an ordinary one.
  BootModeUpdate(BOOT_MODE_AUX_PARTITION, 0);
  EXPECT_EQ(FlagsRead(""), "named");
}

TEST_F(ConfigFileTest, ANamedConfigurationTooLongForTheBufferIsRefusedNotCut) {
  CHAR8 path[kConfigPathBufferSize];
  // The folder takes 40 characters, ".plist" 6 and the terminator 1, so room is the buffer size
  // less 47. A name of that length fills the buffer exactly.
  const size_t room =
      kConfigPathBufferSize - 1 - (sizeof "Library\\Preferences\\SystemConfiguration\\" - 1) - (sizeof ".plist" - 1);
  const std::string fits = "config=" + std::string(room, 'n');
  ASSERT_TRUE(BuildNamedConfigPath(fits.c_str(), path, sizeof path));
  EXPECT_EQ(StrLength(path), kConfigPathBufferSize - 1);
  // The last seven characters hold the end of the name and the whole extension, so nothing was cut
  // to make it fit.
  EXPECT_EQ(std::string(path).substr(StrLength(path) - 7), "n.plist");
  const std::string tooLong = fits + "n";
  EXPECT_FALSE(BuildNamedConfigPath(tooLong.c_str(), path, sizeof path));
  // From the volume root the folder is not put in front, so more of the name fits.
  const std::string fromRoot = "config=\\" + std::string(room + 39, 'r');
  EXPECT_TRUE(BuildNamedConfigPath(fromRoot.c_str(), path, sizeof path));
  EXPECT_FALSE(BuildNamedConfigPath((fromRoot + "rr").c_str(), path, sizeof path));

  // Refused means no configuration: not a shortened name, not the default one either.
  volume->AddFile(kDefaultNamed, ConfigPlist({{"Kernel Flags", "named"}}));
  // The default file is present and readable, so falling back to it would show "named".
  EXPECT_EQ(FlagsRead(tooLong.c_str()), "<none>");
}

TEST_F(ConfigFileTest, ReadConfigFileReportsWhatWentWrong) {
  // A non-null start value, so that the null check after the failed read proves the function wrote
  // to it.
  const CHAR8 *flags = reinterpret_cast<const CHAR8 *>(1);
  EXPECT_EQ(ReadConfigFile(filePath, "missing.plist", &flags), EFI_NOT_FOUND);
  EXPECT_EQ(flags, nullptr);
  // Well-formed markup, but its top element is an array where a dictionary is needed.
  volume->AddFile("broken.plist", Text("<plist><array></array></plist>"));
  EXPECT_EQ(ReadConfigFile(filePath, "broken.plist", &flags), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ConfigDictionary, nullptr);
  volume->AddFile("good.plist", ConfigPlist({{"Kernel Flags", "-v"}, {"Root UUID", "U"}}));
  EXPECT_EQ(ReadConfigFile(filePath, "good.plist", &flags), EFI_SUCCESS);
  EXPECT_STREQ(flags, "-v");
  EXPECT_STREQ(PlistGetString(nullptr, "Root UUID", nullptr), "U");
  // The file's buffer is given back; what stays is the dictionary.
  PlistFree(ConfigDictionary);
  // Cleared so that nothing, the release in TearDown included, follows a pointer to freed nodes.
  ConfigDictionary = nullptr;
  // Freed nodes return to the property list pool, whose blocks stay allocated, so the expected
  // count is the pool's blocks and not zero.
  EXPECT_EQ(MemoryLiveCount(), PlistGetPoolStats().nodeBlocks) << "only the node pool";
}

}  // namespace
