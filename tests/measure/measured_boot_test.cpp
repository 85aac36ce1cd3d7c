// A whole boot on the simulated firmware with a TPM: what is measured, in which order, and
// that neither a missing TPM nor a failing one changes the boot.
#include <string>

#include "state/boot_mode.h"
#include "firmware/physical.h"
#include "handoff/boot_args.h"
#include "tests/loader/macho_fixture.h"
#include "tests/simfw/sim_tcg2.h"
#include "tests/support/sim_test.h"

namespace {

using simfw::Bytes;
using simfw::SimTcg2;

Bytes Of(const std::string &text) { return Bytes(text.begin(), text.end()); }

const std::string kConfig =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
    "\t<key>Kernel Flags</key>\n\t<string>from=config</string>\n"
    "\t<key>RAM Disk</key>\n\t<string>ramdisk.img</string>\n"
    "</dict>\n</plist>\n";

class MeasuredBootTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    auto &volume = simfw::AddVolume(simfw::DevicePathBuilder().Pci(0, 0x1F).End());
    volume.AddFile("\\System\\Library\\CoreServices\\dida.zur", {'M', 'Z'});
    kernel = machotest::Write(machotest::SampleKernel());
    volume.AddFile("\\System\\Library\\Kernels\\kernel", kernel);
    volume.AddFolder("\\System\\Library\\Extensions");
    volume.AddFile("\\Library\\Preferences\\SystemConfiguration\\com.dadoz.Boot.plist", Of(kConfig));
    ramDisk.resize(5000);
    for (size_t i = 0; i < ramDisk.size(); ++i) ramDisk[i] = static_cast<uint8_t>(i * 31 + 5);
    volume.AddFile("\\ramdisk.img", ramDisk);
    auto *image = simfw::LoadedImage();
    image->DeviceHandle = volume.handle;
    image->FilePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(
        simfw::KeepBytes(simfw::DevicePathBuilder().File(u"\\System\\Library\\CoreServices\\dida.zur").End()));
    simfw::SetLoadOptions(u"-v keepsyms=1 slide=0");  // unslid, so the kernel fits the simulated RAM
    simfw::InstallKeyState(0, {});
    simfw::InstallConsoleControl();
  }
  // Runs the boot to the kernel's entry; the record it was handed.
  const BootArgs *Boot() {
    try {
      simfw::RunLoader();
      ADD_FAILURE() << "the loader returned instead of entering the kernel:\n" << simfw::ConsoleText();
    } catch (const simfw::KernelEntered &entered) {
      return static_cast<const BootArgs *>(PhysToPtr(entered.eax));
    }
    return nullptr;
  }
  Bytes kernel, ramDisk;
};

TEST_F(MeasuredBootTest, FilesInTheOrderReadThenTheCommandLineAndBootMode) {
  SimTcg2 &tpm = simfw::InstallTcg2();
  const BootArgs *args = Boot();
  ASSERT_NE(args, nullptr);
  const std::string commandLine(reinterpret_cast<const char *>(args->commandLine));
  ASSERT_NE(commandLine.find("from=config"), std::string::npos) << commandLine;
  const UINT32 mode = BootModeTest(~0u);
  struct Expected {
    uint32_t pcr;
    std::string description;
    Bytes hashed;
  };
  const Expected expected[] = {
      {9, "Library\\Preferences\\SystemConfiguration\\com.dadoz.Boot.plist", Of(kConfig)},
      {9, "System\\Library\\Kernels\\kernel", kernel},
      {9, "ramdisk.img", ramDisk},
      {8, "kernel command line", Of(commandLine)},
      {8,
       "boot mode",
       {static_cast<uint8_t>(mode), static_cast<uint8_t>(mode >> 8), static_cast<uint8_t>(mode >> 16),
        static_cast<uint8_t>(mode >> 24)}},
  };
  ASSERT_EQ(tpm.events.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].description);
    EXPECT_EQ(tpm.events[i].pcr, expected[i].pcr);
    EXPECT_EQ(tpm.events[i].type, 0x0000000Du) << "EV_IPL";
    EXPECT_EQ(SimTcg2::Description(tpm.events[i]), expected[i].description);
    EXPECT_EQ(tpm.events[i].hashed, expected[i].hashed);
  }
  EXPECT_NE(mode & BOOT_MODE_VERBOSE, 0u) << "-v is in the word measured";
  EXPECT_EQ(simfw::ConsoleText().find("TPM"), std::string::npos) << simfw::ConsoleText();
}

// The capability record is asked for with room for all of it (36 bytes): with less the
// firmware answers the first version's record.
TEST_F(MeasuredBootTest, TheCapabilityIsAskedWithRoomForTheWholeRecord) {
  SimTcg2 &tpm = simfw::InstallTcg2();
  ASSERT_NE(Boot(), nullptr);
  EXPECT_EQ(tpm.capabilityCalls, 1u);
  EXPECT_EQ(tpm.capabilitySizeAsked, 36u);
}

// Without a TPM, or with one whose every measurement fails, the kernel is entered with the
// same record; a failure is told once, however many measurements fail.
TEST_F(MeasuredBootTest, NeitherAMissingNorAFailingTpmChangesTheBoot) {
  ASSERT_NE(Boot(), nullptr);
  const std::string plainConsole = simfw::ConsoleText();

  struct Case {
    const char *what;
    bool tpmPresent;
    EFI_STATUS extendError;
    size_t told;
  };
  const Case cases[] = {
      {"a TCG2 protocol without a TPM", false, EFI_SUCCESS, 0},
      {"every measurement fails", true, EFI_DEVICE_ERROR, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    SimTcg2 &tpm = simfw::InstallTcg2();
    tpm.tpmPresent = c.tpmPresent;
    tpm.extendError = c.extendError;
    const BootArgs *args = Boot();
    ASSERT_NE(args, nullptr);
    EXPECT_TRUE(tpm.events.empty());
    EXPECT_EQ(tpm.extendCalls, c.tpmPresent ? 5u : 0u);
    std::string console = simfw::ConsoleText();
    const std::string told = "The boot cannot be measured into the TPM (status 0x80000007)";
    size_t n = 0;
    for (size_t at = console.find(told); at != std::string::npos; at = console.find(told, at + 1)) ++n;
    EXPECT_EQ(n, c.told) << console;
    if (n) console.erase(console.find(told), told.size() + 2);  // the line and its CR LF
    EXPECT_EQ(console, plainConsole) << "nothing else differs on the console";
  }
}

}  // namespace
