// A whole boot on the simulated firmware: a bare kernel is loaded, the record finished,
// boot services left, and the kernel entered with EAX = the boot-arguments record.
#include <string>

#include "boot/boot_mode.h"
#include "firmware/firmware_refs.h"
#include "firmware/physical.h"
#include "handoff/boot_args.h"
#include "tests/loader/macho_fixture.h"
#include "tests/support/sim_test.h"

namespace {

class KernelEntryTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    auto &volume = simfw::AddVolume(simfw::DevicePathBuilder().Pci(0, 0x1F).End());
    volume.AddFile("\\System\\Library\\CoreServices\\dida.zur", {'M', 'Z'});
    volume.AddFile("\\System\\Library\\Kernels\\kernel", machotest::Write(machotest::SampleKernel()));
    volume.AddFolder("\\System\\Library\\Extensions");
    auto *image = simfw::LoadedImage();
    image->DeviceHandle = volume.handle;
    image->FilePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(
        simfw::KeepBytes(simfw::DevicePathBuilder().File(u"\\System\\Library\\CoreServices\\dida.zur").End()));
    simfw::SetLoadOptions(u"-v keepsyms=1 slide=0");  // unslid, so the kernel fits the simulated RAM
    simfw::InstallKeyState(0, {});
    simfw::InstallConsoleControl();
  }
};

TEST_F(KernelEntryTest, ABareKernelIsEnteredWithTheFinishedRecord) {
  UINT32 entry = 0, eax = 0;
  try {
    simfw::RunLoader();
    FAIL() << "the loader returned instead of entering the kernel:\n" << simfw::ConsoleText();
  } catch (const simfw::KernelEntered &entered) {
    entry = entered.entry;
    eax = entered.eax;
  }
  const auto *bootArgs = static_cast<const BootArgs *>(PhysToPtr(eax));
  EXPECT_EQ(bootArgs->version, 2);
  EXPECT_NE(std::string(reinterpret_cast<const char *>(bootArgs->commandLine)).find("keepsyms=1"), std::string::npos);
  EXPECT_NE(bootArgs->deviceTreeAddress, 0u);
  EXPECT_NE(bootArgs->memoryMapAddress, 0u);
  EXPECT_EQ(entry & 0xFFFu, machotest::kCodeOffset & 0xFFFu) << "entered at the kernel's _start";
  EXPECT_GE(entry, bootArgs->kernelAddress);
  EXPECT_LT(entry, bootArgs->kernelAddress + bootArgs->kernelSize);
  EXPECT_EQ(gBS, nullptr) << "boot services were left before the kernel was entered";
}

// A hand-off that fails while boot services are still there says so and returns; one that
// fails after leaving them has no firmware to return to and resets with its status.
TEST_F(KernelEntryTest, AFailedHandOffIsNamedWhileTheConsoleIsThere) {
  simfw::OnGetMemoryMap([](int, bool) -> std::optional<EFI_STATUS> { return EFI_DEVICE_ERROR; });
  EXPECT_EQ(simfw::RunLoader(), EFI_DEVICE_ERROR);
  EXPECT_NE(simfw::ConsoleText().find("The kernel's hand-off cannot be finished (status 0x80000007)"),
            std::string::npos)
      << simfw::ConsoleText();
  EXPECT_NE(gBS, nullptr);
}

TEST_F(KernelEntryTest, AHandOffFailingAfterBootServicesResetsWithItsStatus) {
  simfw::FailSetVirtualAddressMap(EFI_UNSUPPORTED);
  try {
    const EFI_STATUS returned = simfw::RunLoader();
    FAIL() << "the loader returned 0x" << std::hex << returned << " after leaving boot services";
  } catch (const simfw::SystemReset &reset) {
    EXPECT_EQ(reset.type, EfiResetCold);
    EXPECT_EQ(reset.status, 0x80000011u) << "the mapping's status, EFI_NO_MAPPING";
    EXPECT_EQ(reset.text, u"The kernel's hand-off failed after boot services were left");
  }
  EXPECT_EQ(gBS, nullptr);
  EXPECT_EQ(simfw::ConsoleText().find("hand-off cannot be finished"), std::string::npos);
}

// A firmware whose reset comes back after the exit: the processor stops instead.
TEST_F(KernelEntryTest, AResetThatReturnsAfterBootServicesHalts) {
  simfw::FailSetVirtualAddressMap(EFI_INVALID_PARAMETER);
  simfw::ResetSystemReturnsAfterExit(true);
  EXPECT_THROW(simfw::RunLoader(), simfw::Halted);
  ASSERT_EQ(simfw::ReturnedResets().size(), 1u);
  EXPECT_EQ(simfw::ReturnedResets()[0].status, 0x80000011u);
}

}  // namespace
