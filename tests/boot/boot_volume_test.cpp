// Boot-volume discovery: the folder the boot files come from, the auxiliary folder
// table, the wipe-key folder rule and "/detectboot".
#include <string>
#include <vector>

#include "state/boot_mode.h"
#include "boot/boot_volume.h"
#include "firmware/device_path.h"
#include "firmware/file.h"
#include "firmware/memory.h"
#include "tests/boot/boot_fixtures.h"
#include "tests/support/sim_test.h"

namespace {

using boot_fixtures::Text;

// Every folder that may become the root folder holds "where.txt" naming it.
void AddMarkedFolder(simfw::SimVolume &volume, const std::string &folder) {
  // An empty name stands for the volume root, whose marker says "root"; any other folder's marker
  // holds the folder's own name, so the text read back tells which folder was opened.
  volume.AddFile(folder.empty() ? "where.txt" : folder + "\\where.txt", Text(folder.empty() ? "root" : folder));
}

// Which folder the boot volume reads from now, by its marker.
std::string RootFolderName() {
  void *buffer = nullptr;
  // The name is relative, so it is looked up in whatever folder is the boot volume's root folder
  // now. "<unreadable>" matches no marker, so a failed read fails the caller's comparison.
  if (EFI_ERROR(ReadWholeFile(nullptr, "where.txt", &buffer, nullptr, true))) return "<unreadable>";
  // The text is read up to a zero byte that the file does not contain, so this relies on
  // ReadWholeFile ending its buffer with one.
  std::string name(static_cast<const char *>(buffer));
  PoolFree(buffer);
  return name;
}

// Opening a boot volume leaves its root folder open, and the tests have to close it before they
// count open files or leaks. The record is cleared afterwards so that no later read goes through a
// closed folder. Without a root folder it only clears the record.
void CloseRootFolder() {
  const FileBootVolume volume = FileGetBootVolume();
  if (volume.rootFolder) volume.rootFolder->Close(volume.rootFolder);
  FileSetBootVolume({});
}

class BootVolumeTest : public SimTest {
 protected:
  // The root marker is added to every volume, so opening the root itself can be recognised too.
  // Tests with several volumes pass different device numbers to give each its own device path.
  simfw::SimVolume &NewVolume(uint8_t pciDevice = 0x1F) {
    auto &volume = simfw::AddVolume(simfw::DevicePathBuilder().Pci(0, pciDevice).End());
    AddMarkedFolder(volume, "");
    return volume;
  }
};

struct FolderCase {
  bool r, p, s;
  const char *chosen;  // null: EFI_NOT_FOUND
};

// The three folders have no fixed ranking. Of two, R goes before S, S before P, and P before R;
// with all three there, R is taken. Sorting them or taking the first one found would fail at least
// one row.
TEST_F(BootVolumeTest, AuxiliaryFolderTable) {
  const FolderCase cases[] = {
      {true, true, true, "com.dadoz.boot.R"},   {true, true, false, "com.dadoz.boot.P"},
      {true, false, true, "com.dadoz.boot.R"},  {false, true, true, "com.dadoz.boot.S"},
      {true, false, false, "com.dadoz.boot.R"}, {false, true, false, "com.dadoz.boot.P"},
      {false, false, true, "com.dadoz.boot.S"}, {false, false, false, nullptr},
  };
  for (const auto &c : cases) {
    simfw::Reset();
    auto &volume = NewVolume();
    if (c.r) AddMarkedFolder(volume, "com.dadoz.boot.R");
    if (c.p) AddMarkedFolder(volume, "com.dadoz.boot.P");
    if (c.s) AddMarkedFolder(volume, "com.dadoz.boot.S");
    const std::string row = std::string(c.r ? "R" : "") + (c.p ? "P" : "") + (c.s ? "S" : "");
    EFI_FILE_PROTOCOL *root = nullptr;
    ASSERT_EQ(OpenVolumeRoot(volume.handle, &root), EFI_SUCCESS);
    EFI_FILE_PROTOCOL *folder = nullptr;
    const EFI_STATUS status = ChooseBootFolder(root, &folder);
    if (!c.chosen) {
      EXPECT_EQ(status, EFI_NOT_FOUND) << row;
      EXPECT_EQ(folder, nullptr) << row;
      // Only the volume root opened above is still open: the search must close what it tried, even
      // when it finds nothing.
      EXPECT_EQ(volume.openFiles, 1) << row;
    } else {
      ASSERT_EQ(status, EFI_SUCCESS) << row;
      // Makes the chosen folder the one that files are read from, so that its marker can be read
      // back.
      FileSetBootVolume({folder, nullptr});
      EXPECT_EQ(RootFolderName(), c.chosen) << row;
      // The two are the volume root and the chosen folder.
      EXPECT_EQ(volume.openFiles, 2) << row << ": the folders not chosen are closed";
      folder->Close(folder);
    }
    root->Close(root);
  }
}

// One volume and one loader path for each row. Folders get a marker and so can be recognised as
// the root folder; the files only have to exist.
struct OpenCase {
  const char *name;
  bool kernel;
  std::vector<std::string> folders;  // marked folders
  std::vector<std::string> files;
  const char16_t *loaderPath;  // null: no file path
  bool allowWipeKeyFolder;
  EFI_STATUS status;
  const char *rootFolder;  // by its marker, on success
  bool aux;
};

// The kernel on the volume settles it first, then an auxiliary folder, then the wipe-key file
// beside the loader. With none of these the volume root is taken, but only when the wipe-key rule
// is allowed and the loader's folder can be opened; otherwise the answer is EFI_NOT_FOUND. A
// loader in the root, a relative path or no path at all gives the root without the auxiliary bit.
TEST_F(BootVolumeTest, OpenBootVolumeTable) {
  const char16_t *kLoader = u"\\System\\Library\\CoreServices\\dida.zur";
  const std::string kCoreServices = "System\\Library\\CoreServices";
  const std::string kWipeKey = kCoreServices + "\\EncryptedRoot.plist.wipekey";
  const std::vector<OpenCase> cases = {
      {"the kernel: the volume root, folders or not",
       true,
       {"com.dadoz.boot.R"},
       {},
       kLoader,
       true,
       EFI_SUCCESS,
       "root",
       false},
      {"P and S without the kernel: S",
       false,
       {"com.dadoz.boot.P", "com.dadoz.boot.S"},
       {},
       kLoader,
       false,
       EFI_SUCCESS,
       "com.dadoz.boot.S",
       true},
      {"the wipe-key file beside the loader",
       false,
       {kCoreServices},
       {kWipeKey},
       kLoader,
       true,
       EFI_SUCCESS,
       "System\\Library\\CoreServices",
       true},
      {"the wipe-key rule needs permission",
       false,
       {kCoreServices},
       {kWipeKey},
       kLoader,
       false,
       EFI_NOT_FOUND,
       nullptr,
       false},
      {"an auxiliary folder before the wipe-key file",
       false,
       {kCoreServices, "com.dadoz.boot.R"},
       {kWipeKey},
       kLoader,
       true,
       EFI_SUCCESS,
       "com.dadoz.boot.R",
       true},
      {"nothing: the volume root", false, {kCoreServices}, {}, kLoader, true, EFI_SUCCESS, "root", false},
      {"a loader in the volume root",
       false,
       {},
       {"EncryptedRoot.plist.wipekey"},
       u"\\dida.zur",
       true,
       EFI_SUCCESS,
       "root",
       false},
      {"a relative loader path",
       false,
       {"EFI"},
       {"EFI\\EncryptedRoot.plist.wipekey"},
       u"EFI\\dida.zur",
       true,
       EFI_SUCCESS,
       "root",
       false},
      {"forward slashes",
       false,
       {kCoreServices},
       {kWipeKey},
       u"/System/Library/CoreServices/dida.zur",
       true,
       EFI_SUCCESS,
       "System\\Library\\CoreServices",
       true},
      {"a loader folder that is not there", false, {}, {}, u"\\Gone\\dida.zur", true, EFI_NOT_FOUND, nullptr, false},
      {"no file path", false, {}, {}, nullptr, true, EFI_SUCCESS, "root", false},
  };
  for (const auto &c : cases) {
    simfw::Reset();
    auto &volume = NewVolume();
    if (c.kernel) volume.AddFile("System\\Library\\Kernels\\kernel", Text("kernel"));
    for (const auto &folder : c.folders) AddMarkedFolder(volume, folder);
    for (const auto &file : c.files) volume.AddFile(file, Text("x"));
    const EFI_DEVICE_PATH_PROTOCOL *path = c.loaderPath ? boot_fixtures::FilePath(c.loaderPath) : nullptr;
    // Taken once the volume and the path are built, so the balance covers just what opening
    // allocates.
    const LeakCheck leaks;
    EXPECT_EQ(OpenBootVolume(volume.handle, path, c.allowWipeKeyFolder), c.status) << c.name;
    EXPECT_EQ(BootModeTest(BOOT_MODE_AUX_PARTITION) != 0, c.aux) << c.name;
    if (c.rootFolder) {
      EXPECT_EQ(RootFolderName(), c.rootFolder) << c.name;
      EXPECT_EQ(volume.openFiles, 1) << c.name << ": the root folder alone stays open";
    } else {
      // A failed opening must leave neither a root folder on record nor a file open on the volume.
      EXPECT_EQ(FileGetBootVolume().rootFolder, nullptr) << c.name;
      EXPECT_EQ(volume.openFiles, 0) << c.name;
    }
    // Has to come before the leak check, since the open root folder is the one thing that opening
    // is meant to keep.
    CloseRootFolder();
    leaks.ExpectBalanced(c.name);
  }
}

TEST_F(BootVolumeTest, WithoutAFileSystemTheBootDeviceServesFilesByLoadFile) {
  auto &device = simfw::AddLoadFileDevice(simfw::DevicePathBuilder().Pci(0, 0x19).End());
  EXPECT_EQ(OpenBootVolume(device.handle, nullptr, true), EFI_SUCCESS);
  EXPECT_TRUE(IsLoadFileBoot());
  EXPECT_EQ(FileGetBootVolume().loadFile, device.protocol);
  // A device with neither: the firmware's answer, and no boot volume.
  EFI_HANDLE bare = simfw::NewHandle();
  // This handle has a device path but neither a file system nor load-file. Its failure comes after
  // a successful opening, so the checks below also show that the earlier load-file volume is not
  // left in place.
  simfw::InstallProtocol(bare, EFI_DEVICE_PATH_PROTOCOL_GUID,
                         simfw::KeepBytes(simfw::DevicePathBuilder().Pci(0, 2).End()));
  EXPECT_EQ(OpenBootVolume(bare, nullptr, true), EFI_UNSUPPORTED);
  EXPECT_FALSE(IsLoadFileBoot());
  EXPECT_EQ(FileGetBootVolume().rootFolder, nullptr);
}

TEST_F(BootVolumeTest, OpeningAgainForgetsTheEarlierVolume) {
  auto &first = NewVolume(0x1F);
  first.AddFile("System\\Library\\Kernels\\kernel", Text("kernel"));
  ASSERT_EQ(OpenBootVolume(first.handle, nullptr, true), EFI_SUCCESS);
  CloseRootFolder();
  auto &device = simfw::AddLoadFileDevice(simfw::DevicePathBuilder().Pci(0, 0x19).End());
  ASSERT_EQ(OpenBootVolume(device.handle, nullptr, true), EFI_SUCCESS);
  EXPECT_EQ(FileGetBootVolume().rootFolder, nullptr);
}

struct DetectCase {
  const char *name;
  std::vector<std::vector<std::string>> volumes;  // files of each volume after the loader's own
  // Counts only the volumes listed in the row; the loader's own, which is added before them, is
  // not among them.
  int chosen;                                     // index into volumes; -1: none
  const char *loaderPath;
};

// The kind of boot files decides first, and the order of the volumes only between equals. The
// first two rows hold the same volumes swapped and pick the install volume both times, while of
// two systems the later one is taken. A system or an auxiliary folder gives the standard loader
// path, even though the row has no such file.
TEST_F(BootVolumeTest, DetectionTable) {
  const char *kSystemLoader = "\\System\\Library\\CoreServices\\dida.zur";
  const std::vector<DetectCase> cases = {
      {"an install volume before a system",
       {{"VU R Install Data\\dida.zur"}, {"System\\Library\\Kernels\\kernel"}},
       0,
       "\\VU R Install Data\\dida.zur"},
      {"the same, in the other order",
       {{"System\\Library\\Kernels\\kernel"}, {"VU R Install Data\\dida.zur"}},
       1,
       "\\VU R Install Data\\dida.zur"},
      {"installer files first", {{"VU R Install Data\\x"}, {".IABootFiles\\dida.zur"}}, 1, "\\.IABootFiles\\dida.zur"},
      {"recovery before a system",
       {{"System\\Library\\Kernels\\kernel"}, {"com.dadoz.recovery.boot\\dida.zur"}},
       1,
       "\\com.dadoz.recovery.boot\\dida.zur"},
      {"a system before auxiliary folders",
       {{"com.dadoz.boot.R\\x"}, {"System\\Library\\Kernels\\kernel"}},
       1,
       kSystemLoader},
      {"auxiliary folders alone", {{"com.dadoz.boot.S\\x"}}, 0, kSystemLoader},
      {"a later volume replaces an earlier one",
       {{"System\\Library\\Kernels\\kernel"}, {"System\\Library\\Kernels\\kernel"}},
       1,
       kSystemLoader},
      {"no volume with boot files", {{"EFI\\BOOT\\x"}}, -1, nullptr},
  };
  for (const auto &c : cases) {
    simfw::Reset();
    // Holds nothing but the root marker, so detection has to pass over it; in the last row this
    // leaves no volume to choose.
    NewVolume(0x10);  // the loader's own, without boot files
    std::vector<simfw::SimVolume *> volumes;
    for (size_t i = 0; i < c.volumes.size(); ++i) {
      volumes.push_back(&NewVolume(static_cast<uint8_t>(0x11 + i)));
      for (const auto &file : c.volumes[i]) volumes.back()->AddFile(file, Text("x"));
    }
    EFI_HANDLE handle = nullptr;
    EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
    const EFI_STATUS status = DetectBootVolume(&handle, &path);
    if (c.chosen < 0) {
      EXPECT_EQ(status, EFI_NOT_FOUND) << c.name;
      EXPECT_EQ(handle, nullptr) << c.name;
      continue;
    }
    ASSERT_EQ(status, EFI_SUCCESS) << c.name;
    EXPECT_EQ(handle, volumes[c.chosen]->handle) << c.name;
    // One file-path node with the loader path and an end node, not in pool memory.
    const size_t units = std::string(c.loaderPath).size() + 1;
    // A 4-byte node header, two bytes for each character with the ending zero, and a 4-byte end
    // node. For the system loader path, 37 characters make 38 units: 4 + 76 + 4 = 84 bytes.
    EXPECT_EQ(DevicePathSize(path), 4 + 2 * units + 4) << c.name;
    EXPECT_EQ(DevicePathNodeCount(path), 1u) << c.name;
    CHAR8 *text = DevicePathToFileText(path, true);
    EXPECT_STREQ(text, c.loaderPath) << c.name;
    PoolFree(text);
    // The text had to be freed first: now nothing from the pool may be live, which also shows that
    // the returned path is not pool memory.
    EXPECT_EQ(MemoryLiveCount(), 0u) << c.name;
    // Looking for boot files opens folders on each volume, and all of them have to be closed
    // again, on the chosen volume as well.
    for (auto *v : volumes) EXPECT_EQ(v->openFiles, 0) << c.name;
  }
}

TEST_F(BootVolumeTest, DetectionReplacesTheLoadersVolumeOnlyWhenItHasNoBootFolder) {
  auto &own = NewVolume(0x10);
  own.AddFile("System\\Library\\CoreServices\\dida.zur", Text("MZ"));
  auto &install = NewVolume(0x11);
  install.AddFile("VU R Install Data\\dida.zur", Text("MZ"));
  // The install folder gets its own marker, so if it were opened as the root folder, the name read
  // back below would be the folder's and not "root".
  AddMarkedFolder(install, "VU R Install Data");
  auto &system = NewVolume(0x12);
  system.AddFile("System\\Library\\Kernels\\kernel", Text("kernel"));
  EFI_DEVICE_PATH_PROTOCOL *const ownPath = boot_fixtures::FilePath(u"\\System\\Library\\CoreServices\\dida.zur");

  // Without detection the loader's own volume is opened even without boot files.
  EFI_HANDLE handle = own.handle;
  EFI_DEVICE_PATH_PROTOCOL *path = ownPath;
  // The handle and the path are both input and output. Without detection they must come back as
  // they were.
  ASSERT_EQ(OpenBootVolumeOrDetect(&handle, &path, false), EFI_SUCCESS);
  EXPECT_EQ(handle, own.handle);
  EXPECT_EQ(path, ownPath);
  CloseRootFolder();

  // With it, the install volume is opened like the loader's own, from its root.
  ASSERT_EQ(OpenBootVolumeOrDetect(&handle, &path, true), EFI_SUCCESS);
  EXPECT_EQ(handle, install.handle);
  CHAR8 *text = DevicePathToFileText(path, true);
  EXPECT_STREQ(text, "\\VU R Install Data\\dida.zur");
  PoolFree(text);
  EXPECT_EQ(RootFolderName(), "root");
  EXPECT_EQ(own.openFiles + system.openFiles, 0);
  CloseRootFolder();

  // A loader volume with the kernel stays the boot volume.
  own.AddFile("System\\Library\\Kernels\\kernel", Text("kernel"));
  // The call before has overwritten both variables, so they are set back to the loader's own
  // volume.
  handle = own.handle;
  path = ownPath;
  // Detection is allowed here too, and the install volume is still present, but the kernel on the
  // loader's own volume means no search is needed.
  ASSERT_EQ(OpenBootVolumeOrDetect(&handle, &path, true), EFI_SUCCESS);
  EXPECT_EQ(handle, own.handle);
  EXPECT_EQ(path, ownPath);
  CloseRootFolder();
}

}  // namespace
