// The main sequence on the simulated firmware: what runs, in which order, and what a
// failure of each built stage does to the boot.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "state/boot_mode.h"
#include "boot/boot_options.h"
#include "boot/chain_load.h"
#include "boot/hot_keys.h"
#include "boot/main_sequence.h"
#include "debugger/kd_transport.h"
#include "display/builtin_pictures.h"
#include "firmware/firmware_refs.h"
#include "firmware/guards.h"
#include "firmware/memory.h"
#include "firmware/physical.h"
#include "handoff/boot_args.h"
#include "devicetree/device_tree.h"
#include "loader/runtime_thunk_state.h"
#include "tests/boot/boot_fixtures.h"
#include "tests/loader/macho_fixture.h"
#include "tests/simfw/sim_image_state.h"
#include "tests/simfw/sim_ehci_debug_port.h"
#include "tests/support/fake_pe_image.h"
#include "tests/support/sim_test.h"

namespace {

using simfw::Bytes;

Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// The fixture's kernel file is too short to be an image: the boot ends where it is loaded.
constexpr EFI_STATUS kNoKernel = EFI_DEVICE_ERROR;

class MainSequenceTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    bootVolume = &simfw::AddVolume(simfw::DevicePathBuilder().Pci(0, 0x1F).End());
    bootVolume->AddFile("\\System\\Library\\CoreServices\\dida.zur", Text("MZ"));
    bootVolume->AddFile("\\System\\Library\\Kernels\\kernel", Text("kernel"));
    auto *image = simfw::LoadedImage();
    image->DeviceHandle = bootVolume->handle;
    image->FilePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(
        simfw::KeepBytes(simfw::DevicePathBuilder().File(u"\\System\\Library\\CoreServices\\dida.zur").End()));
    if (withKeyState) simfw::InstallKeyState(0, {});
    control = &simfw::InstallConsoleControl();
    screen = &simfw::InstallGraphicsOutput();
  }
  void SetDebuggerArgs(const std::string &args) {
    simfw::SetVariable(u"boot-windbg-args", LOADER_VENDOR_VARIABLE_GUID, 7, Text(args));
  }
  // A panic report with its notice turned on: the console shows whether the check ran.
  static void LeavePanicReport() {
    simfw::SetVariable(u"DEVU,PanicInfo0000", LOADER_VENDOR_VARIABLE_GUID, 7, Text("panic report"));
    simfw::SetVariable(u"SystemAudioVolume", LOADER_VENDOR_VARIABLE_GUID, 7, {0x80});
  }
  static bool PanicNoticeShown() {
    return simfw::ConsoleText().find("This system was automatically rebooted after panic\r\n") != std::string::npos;
  }
  // Puts a kernel that can be entered where the boot looks for the bare kernel and runs the
  // loader: the record the kernel was entered with, or nullptr when the loader returned. The
  // kernel is not position-independent, so the boot is not slid and it fits the simulated RAM.
  static const BootArgs *BootAKernelFrom(simfw::SimVolume &volume) {
    volume.AddFile("\\System\\Library\\Kernels\\kernel",
                   machotest::Write(machotest::SampleKernel(machotest::kBase, false)));
    volume.AddFolder("\\System\\Library\\Extensions");
    try {
      simfw::RunLoader();
    } catch (const simfw::KernelEntered &entered) {
      return static_cast<const BootArgs *>(PhysToPtr(entered.eax));
    }
    return nullptr;
  }
  static std::string CommandLineOf(const BootArgs *args) {
    return args ? std::string(reinterpret_cast<const char *>(args->commandLine)) : "(the kernel was not entered)";
  }
  simfw::SimVolume *bootVolume = nullptr;
  bool withKeyState = true;
  simfw::SimConsoleControl *control = nullptr;
  simfw::SimScreen *screen = nullptr;
  // The device tree, the boot-file settings and the runtime thunk's pages live until the
  // kernel takes them; everything else must be back.
  static size_t LiveBesidesTheDeviceTree() {
    DeviceTreeReset();
    BootFileSettingsRelease();
    size_t live = 0;
    for (const PageAllocation *r = MemoryLiveList(); r; r = r->next) {
      const bool thunkPage = !r->poolPointer && (r->physicalAddress == PtrToPhys(gRuntimeThunk.code) ||
                                                 r->physicalAddress == PtrToPhys(gRuntimeThunk.data));
      if (!thunkPage) ++live;
    }
    return live;
  }
};

// The key variables of a hibernated system and a "boot-image" naming a partition of a
// disk, with text as its file node.
void LeaveHibernation(const std::u16string &text) {
  simfw::SetVariable(u"boot-signature", LOADER_VENDOR_VARIABLE_GUID, 7, Bytes(20, 0x5A));
  simfw::SetVariable(u"boot-image-key", LOADER_VENDOR_VARIABLE_GUID, 7, Bytes(16, 0x3C));
  simfw::SimDisk &disk = simfw::AddDisk(simfw::DevicePathBuilder().Pci(3, 0x1F).End(), 8192);
  simfw::GptPartition p{};
  p.typeGuid[0] = 0x48;
  p.uniqueGuid[0] = 0x91;
  p.firstLba = 64;
  p.lastLba = 8000;
  p.name = u"system";
  disk.AddPartition(p);
  Bytes path = disk.PartitionDevicePath(1);
  path.resize(path.size() - 4);
  simfw::DevicePathBuilder builder;
  builder.bytes = path;
  simfw::SetVariable(u"boot-image", LOADER_VENDOR_VARIABLE_GUID, 7, builder.File(text).End());
}

TEST_F(MainSequenceTest, AHibernatedSystemWaitingForItsVolumeKeyLetsTheBootGoOnWithoutIt) {
  LeaveHibernation(u"0x8000:3C4D5E6F-7081-4293-A4B5-C6D7E8F90A1B");
  LeavePanicReport();
  EXPECT_EQ(simfw::RunLoader(), kNoKernel) << "no volume key: the ordinary boot";
  EXPECT_TRUE(BootModeTest(BOOT_MODE_HIBERNATE_RESUME));
  EXPECT_FALSE(PanicNoticeShown()) << "no panic check on a resume";
  EXPECT_FALSE(simfw::GetVariable(u"boot-image-key", LOADER_VENDOR_VARIABLE_GUID).has_value());
}

TEST_F(MainSequenceTest, AHibernatedSystemWhoseImageIsNotThereRestarts) {
  LeaveHibernation(u"0x8000");
  bool restarted = false;
  try {
    simfw::RunLoader();
  } catch (const simfw::SystemReset &reset) {
    restarted = reset.type == EfiResetCold;
  }
  EXPECT_TRUE(restarted);
  EXPECT_FALSE(simfw::GetVariable(u"boot-signature", LOADER_VENDOR_VARIABLE_GUID).has_value());
}

TEST_F(MainSequenceTest, NormalStartRunsTheBuiltStagesAndStopsBeforeTheKernel) {
  simfw::SetLoadOptions(u"-v");
  LeavePanicReport();
  EXPECT_EQ(simfw::RunLoader(), kNoKernel);
  const std::string console = simfw::ConsoleText();
  ASSERT_EQ(simfw::WatchdogCalls().size(), 1u);
  EXPECT_EQ(simfw::WatchdogCalls()[0].timeout, 0u);
  EXPECT_EQ(simfw::WatchdogCalls()[0].code, 0u);
  EXPECT_STREQ(GetKernelPath(), "System\\Library\\Kernels\\kernel");
  EXPECT_EQ(GetKernelCachePath(), nullptr);
  EXPECT_EQ(GetRamDiskPath(), nullptr);
  EXPECT_TRUE(PanicNoticeShown()) << console;
  EXPECT_NE(console.find("The kernel cannot be loaded"), std::string::npos);
  EXPECT_EQ(LiveBesidesTheDeviceTree(), 0u) << "every pool block of the sequence is given back";
  EXPECT_EQ(bootVolume->openFiles, 1) << "only the root folder stays open, for the kernel stages";
}

TEST_F(MainSequenceTest, StartsSlidAndReadsTheHotKeys) {
  EXPECT_EQ(simfw::RunLoader(), kNoKernel);
  EXPECT_EQ(BootModeTest(0xFFFFFFFFu), 0x04020u) << "slid, graphics";
}

// The load options reach the kernel's record, and the panic check that runs first leaves
// the line alone.
TEST_F(MainSequenceTest, TheKernelGetsTheLoadOptions) {
  simfw::SetLoadOptions(u"-v");
  LeavePanicReport();
  EXPECT_EQ(CommandLineOf(BootAKernelFrom(*bootVolume)), " -v");
  EXPECT_TRUE(PanicNoticeShown());
}

class MainSequenceWithoutKeyStateTest : public MainSequenceTest {
 protected:
  MainSequenceWithoutKeyStateTest() { withKeyState = false; }
};

TEST_F(MainSequenceWithoutKeyStateTest, FirmwareWithoutKeyStateEndsTheBoot) {
  EXPECT_EQ(simfw::RunLoader(), EFI_NOT_FOUND);
  EXPECT_NE(simfw::ConsoleText().find("The keys held at start cannot be read"), std::string::npos);
  EXPECT_EQ(LiveBesidesTheDeviceTree(), 0u);
}

TEST_F(MainSequenceTest, NonAsciiLoadOptionsEndTheBoot) {
  simfw::SetLoadOptions(u"-v caf\u00E9");
  EXPECT_EQ(simfw::RunLoader(), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(simfw::ConsoleText().find("The kernel cannot be loaded"), std::string::npos);
  EXPECT_EQ(LiveBesidesTheDeviceTree(), 0u);
}

TEST_F(MainSequenceTest, LoadOptionsBufferFailureIsOutOfResources) {
  simfw::SetLoadOptions(u"-v");
  // The record block and the debugger-argument lookup take none; the options buffer is the first.
  simfw::FailAllocationsAfter(0);
  EXPECT_EQ(simfw::RunLoader(), EFI_OUT_OF_RESOURCES);
}

TEST_F(MainSequenceTest, BootDeviceWithoutDevicePathIsADeviceError) {
  auto &pathless = simfw::AddVolumeOn(simfw::NewHandle());
  pathless.AddFile("System\\Library\\Kernels\\kernel", Text("kernel"));
  simfw::LoadedImage()->DeviceHandle = pathless.handle;
  EXPECT_EQ(simfw::RunLoader(), EFI_DEVICE_ERROR);
  EXPECT_NE(simfw::ConsoleText().find("The boot device has no device path"), std::string::npos);
}

TEST_F(MainSequenceTest, BootDeviceWithoutFilesEndsTheBoot) {
  EFI_HANDLE bare = simfw::NewHandle();
  simfw::LoadedImage()->DeviceHandle = bare;
  EXPECT_EQ(simfw::RunLoader(), EFI_UNSUPPORTED);
  EXPECT_NE(simfw::ConsoleText().find("No boot folder was found on the boot volume (status 0x80000003)"),
            std::string::npos);
  EXPECT_EQ(simfw::ConsoleText().find("The kernel cannot be loaded"), std::string::npos);
}

struct FolderKindCase {
  const char16_t *loaderPath;
  UINT16 modifiers;
  std::vector<UINT16> keys;
  UINT32 expectedBits;  // among installer, recovery volume, recovery requested, auxiliary partition
  bool panicCheck;
  bool auxFolder = false;  // the boot files sit in an auxiliary folder, not in the volume root
};

TEST_F(MainSequenceTest, TheLoadersFolderTellsInstallerAndRecoveryBoots) {
  const UINT32 kShown =
      BOOT_MODE_INSTALLER | BOOT_MODE_RECOVERY_VOLUME | BOOT_MODE_RECOVERY_REQUESTED | BOOT_MODE_AUX_PARTITION;
  const std::vector<FolderKindCase> cases = {
      {u"\\System\\Library\\CoreServices\\dida.zur", 0, {}, 0, true},
      {u"\\VU R Install Data\\dida.zur", 0, {}, BOOT_MODE_INSTALLER, true},
      {u"\\.IABootFiles\\dida.zur", 0, {}, BOOT_MODE_INSTALLER, true},
      {u"\\com.dadoz.recovery.boot\\dida.zur", kHotKeyCommand, {kHotKeyR}, BOOT_MODE_RECOVERY_VOLUME, false},
      {u"\\System\\Library\\CoreServices\\dida.zur", kHotKeyCommand, {kHotKeyR}, BOOT_MODE_RECOVERY_REQUESTED, true},
      {u"\\EFI\\vu r install data\\dida.zur", 0, {}, 0, true},  // the comparison keeps case
      {u"\\System\\Library\\CoreServices\\dida.zur", 0, {}, BOOT_MODE_AUX_PARTITION, true, true},
      // A recovery volume is the recovery itself, not the way to an encrypted root.
      {u"\\com.dadoz.recovery.boot\\dida.zur", 0, {}, BOOT_MODE_RECOVERY_VOLUME, false, true},
  };
  for (const auto &c : cases) {
    simfw::Reset();
    auto &volume = simfw::AddVolume(simfw::DevicePathBuilder().Pci(0, 0x1F).End());
    volume.AddFile(
        c.auxFolder ? "com.dadoz.boot.R\\System\\Library\\Kernels\\kernel" : "System\\Library\\Kernels\\kernel",
        Text("kernel"));
    simfw::LoadedImage()->DeviceHandle = volume.handle;
    simfw::LoadedImage()->FilePath = boot_fixtures::FilePath(c.loaderPath);
    simfw::InstallKeyState(c.modifiers, c.keys);
    simfw::InstallConsoleControl();
    LeavePanicReport();
    EXPECT_EQ(simfw::RunLoader(), kNoKernel) << simfw::Narrow(c.loaderPath);
    EXPECT_EQ(BootModeTest(kShown), c.expectedBits) << simfw::Narrow(c.loaderPath);
    const std::string console = simfw::ConsoleText();
    EXPECT_EQ(PanicNoticeShown(), c.panicCheck) << simfw::Narrow(c.loaderPath);
    // Without a recovery partition a recovery request comes to nothing, and the boot goes on.
    EXPECT_NE(console.find("The kernel cannot be loaded"), std::string::npos) << console;
  }
}

TEST_F(MainSequenceTest, SafeAndQuietBootsSkipThePanicCheck) {
  const char16_t *options[] = {u"-x", u"-no_panic_dialog"};
  for (const char16_t *option : options) {
    SetUp();  // a fresh firmware for each
    simfw::SetLoadOptions(option);
    LeavePanicReport();
    EXPECT_EQ(CommandLineOf(BootAKernelFrom(*bootVolume)), " " + simfw::Narrow(option));
    EXPECT_FALSE(PanicNoticeShown()) << simfw::Narrow(option);
  }
}

TEST_F(MainSequenceTest, CommandRStartsTheRecoveryLoaderOnTheNextPartitionAndTheBootGoesOn) {
  simfw::Reset();
  const auto disk = boot_fixtures::AddGptDisk(2);
  disk.volumes[0]->AddFile("System\\Library\\Kernels\\kernel", Text("kernel"));
  disk.volumes[1]->AddFile("com.dadoz.recovery.boot\\dida.zur", Text("MZ"));
  int started = 0;
  simfw::RegisterImage(disk.volumes[1]->handle, u"\\com.dadoz.recovery.boot\\dida.zur",
                       [&](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
                         ++started;
                         return EFI_ACCESS_DENIED;
                       });
  simfw::LoadedImage()->DeviceHandle = disk.volumes[0]->handle;
  simfw::LoadedImage()->FilePath = boot_fixtures::FilePath(u"\\System\\Library\\CoreServices\\dida.zur");
  simfw::InstallKeyState(kHotKeyCommand, {kHotKeyR});
  simfw::InstallConsoleControl();
  EXPECT_EQ(simfw::RunLoader(), kNoKernel);
  EXPECT_EQ(started, 1) << "its failure (EFI_ACCESS_DENIED) does not end the boot";
  EXPECT_NE(simfw::ConsoleText().find("The kernel cannot be loaded"), std::string::npos);
}

// Boot files in an auxiliary folder mean an encrypted root may wait behind it. Here the boot
// volume is no partition of a disk, so the unlock finds nothing to open, and the boot goes on.
TEST_F(MainSequenceTest, AnAuxiliaryFolderRunsTheUnlockAndTheBootGoesOn) {
  simfw::Reset();
  bootVolume = &simfw::AddVolume(simfw::DevicePathBuilder().Pci(0, 0x1F).End());
  bootVolume->AddFile("\\System\\Library\\CoreServices\\dida.zur", Text("MZ"));
  bootVolume->AddFile("com.dadoz.boot.R\\where.txt", Text("R"));  // and no kernel beside the loader
  simfw::LoadedImage()->DeviceHandle = bootVolume->handle;
  simfw::LoadedImage()->FilePath = boot_fixtures::FilePath(u"\\System\\Library\\CoreServices\\dida.zur");
  simfw::InstallKeyState(0, {});
  simfw::InstallConsoleControl();
  EXPECT_EQ(simfw::RunLoader(), EFI_NOT_FOUND) << "no kernel in the folder either";
  const std::string console = simfw::ConsoleText();
  EXPECT_TRUE(BootModeTest(BOOT_MODE_AUX_PARTITION));
  EXPECT_FALSE(BootModeTest(BOOT_MODE_VOLUME_UNLOCKED));
  EXPECT_NE(console.find("The kernel cannot be loaded"), std::string::npos) << console;
}

TEST_F(MainSequenceTest, DetectBootTakesTheInstallVolumeWhenTheOwnOneHasNoBootFolder) {
  simfw::Reset();
  auto &own = simfw::AddVolume(simfw::DevicePathBuilder().Pci(0, 0x10).End());
  own.AddFile("System\\Library\\CoreServices\\dida.zur", Text("MZ"));
  auto &install = simfw::AddVolume(simfw::DevicePathBuilder().Pci(0, 0x11).End());
  install.AddFile("VU R Install Data\\dida.zur", Text("MZ"));
  install.AddFile("VU R Install Data\\com.dadoz.Boot.plist",
                  boot_fixtures::ConfigPlist({{"Kernel Flags", "from=install"}}));
  auto &system = simfw::AddVolume(simfw::DevicePathBuilder().Pci(0, 0x12).End());
  system.AddFile("System\\Library\\Kernels\\kernel", Text("kernel"));
  simfw::LoadedImage()->DeviceHandle = own.handle;
  simfw::LoadedImage()->FilePath = boot_fixtures::FilePath(u"\\System\\Library\\CoreServices\\dida.zur");
  simfw::InstallKeyState(0, {});
  simfw::InstallConsoleControl();
  SetDebuggerArgs("/detectboot");
  EXPECT_EQ(CommandLineOf(BootAKernelFrom(install)), " from=install") << "the configuration beside the install folder";
  EXPECT_TRUE(BootModeTest(BOOT_MODE_INSTALLER));
  EXPECT_EQ(install.openFiles, 1);
  EXPECT_EQ(own.openFiles + system.openFiles, 0);
}

// The message must stay readable: the boot ends on the text console, before graphics are
// switched on or anything is drawn.
TEST_F(MainSequenceTest, ProcessorWithoutLongModeStopsTheBootBeforeTheDisplayChanges) {
  simfw::SetLongModeSupported(false);
  EXPECT_EQ(simfw::RunLoader(), EFI_UNSUPPORTED);
  EXPECT_NE(simfw::ConsoleText().find("This processor cannot run the 64-bit kernel"), std::string::npos);
  EXPECT_FALSE(BootModeTest(BOOT_MODE_GRAPHICS));
  EXPECT_EQ(control->mode, 0u) << "still text";
  for (uint32_t mode : control->setModeCalls) EXPECT_EQ(mode, 0u) << "no switch to graphics was asked for";
  EXPECT_TRUE(screen->blits.empty()) << "nothing drawn";
  EXPECT_EQ(std::count(screen->frameBuffer.begin(), screen->frameBuffer.end(), 0),
            static_cast<std::ptrdiff_t>(screen->frameBuffer.size()))
      << "nothing drawn directly";
}

// A kernel cache named in the options that cannot be loaded ends the boot: the bare
// kernel beside it is not tried.
TEST_F(MainSequenceTest, ANamedKernelCacheThatFailsEndsTheBoot) {
  simfw::SetLoadOptions(u"\"Kernel Cache\"=kc");
  bootVolume->AddFile("\\kc", Text("not a kernel cache"));
  const BootArgs *entered = BootAKernelFrom(*bootVolume);
  EXPECT_EQ(entered, nullptr) << "the bare kernel was entered";
  EXPECT_TRUE(IsKernelCacheNamed());
  const std::string console = simfw::ConsoleText();
  EXPECT_NE(console.find("The kernel cache cannot be loaded"), std::string::npos) << console;
  EXPECT_EQ(console.find("The kernel cannot be loaded"), std::string::npos) << console;
}

TEST_F(MainSequenceTest, RunImageStartsTheImageFromTheFirstVolumeThatHasIt) {
  const uint8_t guid[16] = {1};
  auto &other = simfw::AddVolume(simfw::DevicePathBuilder().Pci(0, 0x1F).HardDrive(2, 2048, 4096, guid).End());
  other.AddFile("\\EFI\\tools\\marker.efi", Text("MZ"));
  auto &third = simfw::AddVolume(simfw::DevicePathBuilder().Pci(1, 0x1F).End());
  third.AddFile("\\EFI\\tools\\marker.efi", Text("MZ"));
  int started = 0;
  EFI_HANDLE startedParent = nullptr;
  simfw::RegisterImage(other.handle, u"\\EFI\\tools\\marker.efi", [&](EFI_HANDLE image, EFI_SYSTEM_TABLE *) {
    ++started;
    void *loaded = nullptr;
    simfw::SystemTable()->BootServices->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded);
    startedParent = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(loaded)->ParentHandle;
    return EFI_ACCESS_DENIED;
  });
  SetDebuggerArgs("/runimage=\\EFI\\tools\\marker.efi");
  EXPECT_EQ(simfw::RunLoader(), EFI_ACCESS_DENIED);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(startedParent, simfw::ImageHandle());
  ASSERT_EQ(simfw::ImageLoads().size(), 1u);
  EXPECT_TRUE(simfw::ImageLoads()[0].bootPolicy);
  EXPECT_EQ(simfw::ImageLoads()[0].device, other.handle);
  EXPECT_EQ(MemoryLiveCount(), 0u);
  EXPECT_EQ(other.openFiles + bootVolume->openFiles, 0);
}

TEST_F(MainSequenceTest, RunImageThatNoVolumeHoldsReturnsSuccess) {
  SetDebuggerArgs("-x /runimage=\\nowhere.efi");
  EXPECT_EQ(simfw::RunLoader(), EFI_SUCCESS);
  EXPECT_TRUE(simfw::ImageLoads().empty());
}

TEST_F(MainSequenceTest, RunImageThatCannotBeLoadedReturnsTheLoadStatus) {
  bootVolume->AddFile("\\broken.efi", Text("not an image"));  // on a volume, but LoadImage refuses it
  SetDebuggerArgs("/runimage=\\broken.efi");
  EXPECT_EQ(simfw::RunLoader(), EFI_UNSUPPORTED);
  ASSERT_EQ(simfw::ImageLoads().size(), 1u);
  EXPECT_FALSE(simfw::ImageLoads()[0].started);
}

// A transport that cannot start (a machine without an EHCI or an OHCI 1394 controller,
// options it needs missing) ends the boot before anything else is done.
TEST_F(MainSequenceTest, ADebuggerWithoutItsTransportEndsTheBoot) {
  struct Case {
    const char *args;
    EFI_STATUS status;
    const char *line;
  } cases[] = {
      {"/debug=usb /targetname=box", EFI_NOT_FOUND,
       "The boot debugger's transport did not start (status 0x8000000e)\r\n"},
      {"/debug=usb", EFI_INVALID_PARAMETER, "The boot debugger's transport did not start (status 0x80000002)\r\n"},
      {"/debug=1394 /channel=3 /break", EFI_NOT_FOUND,
       "The boot debugger's transport did not start (status 0x8000000e)\r\n"},
      {"/debug=1394", EFI_INVALID_PARAMETER, "The boot debugger's transport did not start (status 0x80000002)\r\n"},
      {"/debug=serial", kNoKernel, nullptr},  // no kind the debugger knows: it stays off
      {"/detectboot", kNoKernel, nullptr},
  };
  for (const Case &c : cases) {
    SetUp();
    SetDebuggerArgs(c.args);
    EXPECT_EQ(simfw::RunLoader(), c.status) << c.args;
    const std::string console = simfw::ConsoleText();
    if (c.line) {
      EXPECT_NE(console.find(c.line), std::string::npos) << console;
      EXPECT_EQ(BootModeTest(0xFFFFFFFFu), 0u) << c.args << ": nothing after the start (not even the slide)";
      EXPECT_EQ(bootVolume->openFiles, 0) << c.args;
    } else {
      EXPECT_EQ(console.find("boot debugger"), std::string::npos) << console;
    }
  }
}

// With a transport the debugger starts first, announces itself to the host and the boot
// goes on.
TEST_F(MainSequenceTest, ADebuggerWithItsTransportStartsBeforeTheBoot) {
  simfw::SimEhciDebugPort &usb = simfw::InstallEhciDebugPort();
  const simfw::KdHost &host = usb.host;
  // The debugger describes the loader's image to the host from its PE headers.
  ASSERT_NE(fake_pe::InstallLoaderImage({.imageSize = 0x20000}), nullptr);
  SetDebuggerArgs("/debug=usb /targetname=boot");
  EXPECT_EQ(simfw::RunLoader(), kNoKernel) << simfw::ConsoleText();
  // The USB transport started once, on these arguments (without their target name it
  // refuses to start): it reset the debug port once and configured the device.
  EXPECT_EQ(usb.portResets, 1);
  EXPECT_TRUE(usb.debugMode);
  bool announced = false;
  for (const simfw::KdHostPacket &packet : host.written) {
    const std::string text(packet.message.begin(), packet.message.end());
    announced = announced || text.find("BD: Boot Debugger Initialized") != std::string::npos;
  }
  EXPECT_TRUE(announced);
  EXPECT_NE(simfw::ConsoleText().find("The kernel cannot be loaded"), std::string::npos);
}

TEST_F(MainSequenceTest, ChainLoadWithoutAnyFileSystemReturnsTheListingStatus) {
  simfw::UninstallProtocol(bootVolume->handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
  EXPECT_EQ(ChainLoadFromAnyVolume("\\x.efi"), EFI_NOT_FOUND);
  simfw::FailAllocationsAfter(0);
  EXPECT_EQ(ChainLoadFromAnyVolume("\\x.efi"), EFI_OUT_OF_RESOURCES);
}

struct ModeCase {
  UINT32 before, set, clear, returned, after;
};

TEST(BootMode, UpdateOrsThenClears) {
  const ModeCase cases[] = {
      {0x0901, 0x1000, 0x0900, 0x1901, 0x1001},
      {0x0000, 0x0003, 0x0003, 0x0003, 0x0000},  // a bit in both ends up clear
      {0x4000, 0x0000, 0x4000, 0x4000, 0x0000},
      {0x0001, 0x0000, 0x0000, 0x0001, 0x0001},
  };
  for (const auto &c : cases) {
    simfw::RestoreImageState();
    BootModeUpdate(c.before, 0);
    EXPECT_EQ(BootModeUpdate(c.set, c.clear), c.returned);
    EXPECT_EQ(BootModeTest(0xFFFFFFFFu), c.after);
  }
  simfw::RestoreImageState();
  BootModeUpdate(BOOT_MODE_SAFE | BOOT_MODE_SLIDE, 0);
  EXPECT_EQ(BootModeTest(0x13001), BOOT_MODE_SAFE);
  EXPECT_EQ(BootModeTest(BOOT_MODE_VERBOSE), 0u);
  simfw::RestoreImageState();
}

class LongModeTest : public SimTest {};

TEST_F(LongModeTest, NeedsTheExtendedLeafAndTheLongModeBit) {
  EXPECT_EQ(CheckLongModeSupport(), EFI_SUCCESS);
  simfw::SetLongModeSupported(false);
  EXPECT_EQ(CheckLongModeSupport(), EFI_UNSUPPORTED);
  simfw::SetLongModeSupported(true);
  simfw::Cpu().cpuid[{0x80000000u, 0}] = {0x80000000u, 0, 0, 0};  // no leaf 0x80000001
  EXPECT_EQ(CheckLongModeSupport(), EFI_UNSUPPORTED);
}

}  // namespace

namespace {

class MainSequenceDisplayTest : public MainSequenceTest {};

TEST_F(MainSequenceDisplayTest, WithoutConsoleControlTheBootEnds) {
  simfw::Reset();
  bootVolume = &simfw::AddVolume(simfw::DevicePathBuilder().Pci(0, 0x1F).End());
  simfw::LoadedImage()->DeviceHandle = bootVolume->handle;
  simfw::InstallKeyState(0, {});
  EXPECT_EQ(simfw::RunLoader(), EFI_NOT_FOUND);
  EXPECT_NE(simfw::ConsoleText().find("The console cannot be initialised"), std::string::npos);
}

TEST_F(MainSequenceDisplayTest, WithoutGraphicsTheTextConsoleStays) {
  simfw::Reset();
  bootVolume = &simfw::AddVolume(simfw::DevicePathBuilder().Pci(0, 0x1F).End());
  simfw::LoadedImage()->DeviceHandle = bootVolume->handle;
  simfw::InstallKeyState(0, {});
  auto &control = simfw::InstallConsoleControl();
  EXPECT_EQ(simfw::RunLoader(), EFI_NOT_FOUND) << "no kernel on the volume";
  EXPECT_FALSE(BootModeTest(BOOT_MODE_GRAPHICS));
  EXPECT_EQ(control.mode, 0u);
}

TEST_F(MainSequenceDisplayTest, GraphicsWhenNotVerbose) {
  EXPECT_EQ(simfw::RunLoader(), kNoKernel);
  EXPECT_TRUE(BootModeTest(BOOT_MODE_GRAPHICS));
  // The built-in boot logo sits in the middle of the screen.
  const BuiltInPicture &logo = BuiltInLogo(true, false);
  UINT32 *decoded = nullptr;
  ASSERT_EQ(DecodeBuiltInPicture(logo, &decoded), EFI_SUCCESS);
  PoolPtr<UINT32> pixels(decoded);
  const uint32_t left = (screen->mode.width - logo.width) / 2, top = (screen->mode.height - logo.height) / 2;
  size_t differing = 0;
  for (uint32_t row = 0; row < logo.height; ++row)
    for (uint32_t column = 0; column < logo.width; ++column)
      if (screen->Pixel(left + column, top + row) != (decoded[row * logo.width + column] & 0xFFFFFF)) ++differing;
  EXPECT_EQ(differing, 0u);
}

// A network boot whose kernel cache is not on the server comes back to the firmware, which
// then unloads the loader: the animation's timer, which calls into the loader, must be gone.
TEST_F(MainSequenceDisplayTest, ANetworkBootThatComesBackLeavesNoAnimationRunning) {
  static constexpr uint8_t kMac[6] = {0x52, 0x54, 0x00, 0x0E, 0x4B, 0x01};
  simfw::SimLoadFileDevice &server = simfw::AddLoadFileDevice(simfw::DevicePathBuilder().Pci(0, 0x19).Mac(kMac).End());
  server.AddFile("System\\Library\\CoreServices\\dida.zur", Text("MZ"));
  simfw::LoadedImage()->DeviceHandle = server.handle;
  EXPECT_EQ(simfw::RunLoader(), EFI_NOT_FOUND) << "no x86_64\\kernelcache beside the loader";
  EXPECT_FALSE(server.calls.empty()) << "the files were asked of the network";
  EXPECT_TRUE(BootModeTest(BOOT_MODE_NETWORK));
  EXPECT_NE(simfw::ConsoleText().find("The kernel cache cannot be loaded (status 0x8000000e)"), std::string::npos)
      << simfw::ConsoleText();
  EXPECT_TRUE(simfw::TimerEvents().empty()) << "the animation's timer outlives the loader";
}

}  // namespace

// Memory that runs out while the options are gathered ends the boot there, and the console
// says why, instead of a kernel that is "not found" for want of its path.
TEST_F(MainSequenceTest, OutOfMemoryWhileGatheringTheOptionsIsSaid) {
  const std::string said = "The boot options cannot be gathered: out of memory (status 0x80000009)\r\n";
  bool seen = false;
  for (int n = 0; n < 5000 && !seen; ++n) {
    SetUp();
    simfw::FailAllocationsAfter(n);
    const EFI_STATUS status = simfw::RunLoader();
    simfw::FailAllocationsAfter(-1);
    if (simfw::ConsoleText().find(said) == std::string::npos) continue;
    seen = true;
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES) << n;
    EXPECT_EQ(simfw::ConsoleText().find("The kernel cannot be loaded"), std::string::npos) << n;
  }
  EXPECT_TRUE(seen);
}
