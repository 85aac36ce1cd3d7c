// The recovery loader: which partition it is looked for on, what its start returns,
// and the search by "Root UUID" from an auxiliary boot partition.
#include <string>
#include <vector>

#include "state/boot_mode.h"
#include "boot/boot_volume.h"
#include "boot/recovery_loader.h"
#include "firmware/device_path.h"
#include "firmware/file.h"
#include "firmware/memory.h"
#include "plist/plist.h"
#include "tests/boot/boot_fixtures.h"
#include "tests/simfw/sim_images.h"
#include "tests/support/sim_test.h"

namespace {

using boot_fixtures::ConfigPlist;
using boot_fixtures::Text;

// The same string names the file on the volume and registers the image, so both calls in
// AddRecoveryLoader refer to one path.
const std::u16string kRecoveryLoader = u"\\com.dadoz.recovery.boot\\dida.zur";
constexpr char kAuxConfig[] = "Library\\Preferences\\SystemConfiguration\\com.dadoz.Boot.plist";

// Tests put fake loaders on chosen volumes, call StartRecoveryLoader, then read from started which
// volume's loader ran.
class RecoveryLoaderTest : public SimTest {
 protected:
  // Registers a recovery loader on a volume; its runs are counted per volume.
  void AddRecoveryLoader(simfw::SimVolume &volume, EFI_STATUS returns = EFI_SUCCESS) {
    volume.AddFile(simfw::Narrow(kRecoveryLoader), Text("MZ"));
    // The file holds just "MZ"; this callback stands for the loader's run. It keeps references to
    // the fixture and the volume, so both must outlive every start.
    simfw::RegisterImage(volume.handle, kRecoveryLoader, [this, &volume, returns](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
      started.push_back(volume.handle);
      return returns;
    });
  }
  static void SetConfiguration(const std::vector<std::pair<std::string, std::string>> &strings) {
    simfw::Bytes text = ConfigPlist(strings);
    // PlistParse gets a pointer and no length, so the text must end in a zero byte.
    text.push_back(0);
    ASSERT_EQ(PlistParse(reinterpret_cast<CHAR8 *>(text.data()), nullptr), EFI_SUCCESS);
  }
  std::vector<EFI_HANDLE> started;
};

// Partition numbers here count from 1 while disk.volumes counts from 0, hence the "- 1" at each
// lookup: partition 3 is volumes[2].
struct PartitionCase {
  const char *name;
  size_t bootPartition;
  bool aux;
  std::vector<size_t> loadersOn;
  EFI_STATUS expected;
  size_t startedOn;  // 0: none
};

TEST_F(RecoveryLoaderTest, RecoveryPartitionTable) {
  const std::vector<PartitionCase> cases = {
      {"the partition after the boot partition", 2, false, {1, 2, 3}, EFI_SUCCESS, 3},
      {"an auxiliary partition keeps its own", 2, true, {1, 2, 3}, EFI_SUCCESS, 2},
      {"from the first partition", 1, false, {2}, EFI_SUCCESS, 2},
      {"the last partition has no next one", 3, false, {1, 2, 3}, EFI_NOT_FOUND, 0},
      {"no loader on the next partition", 1, false, {3}, EFI_NOT_FOUND, 0},
  };
  for (const auto &c : cases) {
    // All rows share one fixture object. Without the reset and the clear, starts from an earlier
    // row would be counted in this one, and the auxiliary mode set by the second row would reach
    // the third.
    simfw::Reset();
    started.clear();
    const auto disk = boot_fixtures::AddGptDisk(3);
    for (size_t number : c.loadersOn) AddRecoveryLoader(*disk.volumes[number - 1]);
    if (c.aux) BootModeUpdate(BOOT_MODE_AUX_PARTITION, 0);
    // Taken after the disk and loaders are set up, so the balance covers what StartRecoveryLoader
    // itself acquires.
    const LeakCheck leaks;
    EXPECT_EQ(StartRecoveryLoader(disk.PartitionPath(c.bootPartition), nullptr), c.expected) << c.name;
    if (c.startedOn) {
      // Being an ASSERT, this stops the test before started[0] is read from an empty vector.
      ASSERT_EQ(started.size(), 1u) << c.name;
      EXPECT_EQ(started[0], disk.volumes[c.startedOn - 1]->handle) << c.name;
      ASSERT_EQ(simfw::ImageLoads().size(), 1u) << c.name;
      EXPECT_FALSE(simfw::ImageLoads()[0].bootPolicy) << c.name;
    } else {
      EXPECT_TRUE(started.empty()) << c.name;
    }
    leaks.ExpectBalanced(c.name);
  }
}

TEST_F(RecoveryLoaderTest, TheLoadersStatusComesBackAndAPathWithoutPartitionFindsNothing) {
  const auto disk = boot_fixtures::AddGptDisk(2);
  // EFI_ACCESS_DENIED differs from the EFI_NOT_FOUND of a failed search, so seeing it proves the
  // status came from the loader.
  AddRecoveryLoader(*disk.volumes[1], EFI_ACCESS_DENIED);
  EXPECT_EQ(StartRecoveryLoader(disk.PartitionPath(1), nullptr), EFI_ACCESS_DENIED);
  EXPECT_EQ(StartRecoveryLoader(GetHandleDevicePath(disk.disk->whole->handle), nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(StartRecoveryLoader(nullptr, nullptr), EFI_NOT_FOUND);
  // Checked after all three calls: the one start belongs to the first, so neither failing path ran
  // a loader.
  EXPECT_EQ(started.size(), 1u);
}

// Boots from the last partition of one disk and offers candidates on a second disk, so a match has
// to come from the search across volumes.
class RootUuidSearchTest : public RecoveryLoaderTest {
 protected:
  void SetUp() override {
    RecoveryLoaderTest::SetUp();
    bootDisk = boot_fixtures::AddGptDisk(2, 0x1F);
    otherDisk = boot_fixtures::AddGptDisk(3, 0x1E);
    // The loader runs from an auxiliary folder of partition 2, which has no recovery loader.
    bootDisk.volumes[1]->AddFile("com.dadoz.boot.R\\x", Text("x"));
    ASSERT_EQ(OpenBootVolume(bootDisk.volumes[1]->handle, nullptr, true), EFI_SUCCESS);
    // Without this mode, partition 2 of 2 would give EFI_NOT_FOUND for having no next partition,
    // and the no-match test would pass without searching.
    ASSERT_TRUE(BootModeTest(BOOT_MODE_AUX_PARTITION));
    // This copy is compared with the current boot volume after a search, and TearDown closes the
    // root folder through it.
    bootVolume = FileGetBootVolume();
  }
  void TearDown() override { bootVolume.rootFolder->Close(bootVolume.rootFolder); }
  static void AddAuxConfig(simfw::SimVolume &volume, const std::string &folder, const std::string &rootUuid) {
    volume.AddFile(folder + "\\" + kAuxConfig, ConfigPlist({{"Root UUID", rootUuid}}));
  }
  boot_fixtures::GptDiskWithVolumes bootDisk, otherDisk;
  FileBootVolume bootVolume{};
};

// Each of the first two volumes lacks one condition: volume 0 has a loader but names ROOT-B,
// volume 1 names ROOT-A but has no loader. Volume 2 meets both, with its configuration in the P
// folder instead of R.
TEST_F(RootUuidSearchTest, TheVolumeWhoseAuxiliaryConfigurationNamesTheRootIsStarted) {
  SetConfiguration({{"Root UUID", "ROOT-A"}});
  AddRecoveryLoader(*otherDisk.volumes[0]);
  AddAuxConfig(*otherDisk.volumes[0], "com.dadoz.boot.R", "ROOT-B");  // loaded, then unloaded
  AddAuxConfig(*otherDisk.volumes[1], "com.dadoz.boot.R", "ROOT-A");  // no recovery loader
  AddRecoveryLoader(*otherDisk.volumes[2]);
  AddAuxConfig(*otherDisk.volumes[2], "com.dadoz.boot.P", "ROOT-A");
  const LeakCheck leaks;
  EXPECT_EQ(StartRecoveryLoader(bootDisk.PartitionPath(2), nullptr), EFI_SUCCESS);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], otherDisk.volumes[2]->handle);
  EXPECT_EQ(simfw::LoadedImageCount(), 1u) << "the image of the volume that did not match is unloaded";
  EXPECT_EQ(FileGetBootVolume().rootFolder, bootVolume.rootFolder) << "the boot volume is given back";
  for (auto *volume : otherDisk.volumes) EXPECT_EQ(volume->openFiles, 0);
  leaks.ExpectBalanced();
}

struct SearchCase {
  const char *name;
  const char *configuredRoot;  // null: no "Root UUID"
  const char *volumeRoot;
};

// The loader is present in every row, so the outcome depends on the two root strings alone.
TEST_F(RootUuidSearchTest, NothingIsStartedWithoutAnExactMatch) {
  const SearchCase cases[] = {
      {"no Root UUID configured", nullptr, "ROOT-A"},
      {"a different root", "ROOT-A", "ROOT-B"},
      {"case matters", "ROOT-A", "root-a"},
      {"a prefix is not the root", "ROOT-A", "ROOT-A2"},
  };
  for (const auto &c : cases) {
    PlistFree(ConfigDictionary);
    // The first row sets no configuration, so the pointer must not be left on the freed
    // dictionary.
    ConfigDictionary = nullptr;
    if (c.configuredRoot) SetConfiguration({{"Root UUID", c.configuredRoot}});
    auto &volume = *otherDisk.volumes[0];
    // The rows share one volume; emptying it leaves only the current row's configuration to be
    // found.
    volume.root.children.clear();
    AddRecoveryLoader(volume);
    AddAuxConfig(volume, "com.dadoz.boot.S", c.volumeRoot);
    // In the last row ROOT-A is the start of ROOT-A2, so a comparison limited to the configured
    // length would wrongly match.
    EXPECT_EQ(StartRecoveryLoader(bootDisk.PartitionPath(2), nullptr), EFI_NOT_FOUND) << c.name;
    EXPECT_TRUE(started.empty()) << c.name;
    EXPECT_EQ(simfw::LoadedImageCount(), 0u) << c.name;
    EXPECT_EQ(FileGetBootVolume().rootFolder, bootVolume.rootFolder) << c.name;
  }
}

}  // namespace
