// A whole boot with a random slide on a machine whose memory cannot hold every slid
// placement: the kernel is still entered, and the record tells the slide it was given.
#include <string>

#include "state/boot_mode.h"
#include "state/kernel_slide.h"
#include "firmware/firmware_refs.h"
#include "firmware/physical.h"
#include "handoff/boot_args.h"
#include "tests/loader/macho_fixture.h"
#include "tests/support/sim_test.h"

namespace {

constexpr uint64_t kStep = 2ULL << 20;

class RandomSlideBootTest : public SimTest {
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
    simfw::InstallKeyState(0, {});
    simfw::InstallConsoleControl();
    // Family 6 model 58: the first draw, 200, is 329 x 2 MiB, far above the 128 MiB here.
    simfw::SetProcessorSignature(0x000306A9, true);
    simfw::Cpu().rdrand = {200, 200, 200};
  }
};

TEST_F(RandomSlideBootTest, ARandomSlideAboveInstalledMemoryIsDrawnAgainAndTheKernelIsEntered) {
  simfw::SetLoadOptions(u"-v");
  UINT32 entry = 0, eax = 0;
  try {
    const EFI_STATUS status = simfw::RunLoader();
    FAIL() << "the loader returned 0x" << std::hex << status << ":\n" << simfw::ConsoleText();
  } catch (const simfw::KernelEntered &entered) {
    entry = entered.entry;
    eax = entered.eax;
  }
  const auto *bootArgs = static_cast<const BootArgs *>(PhysToPtr(eax));
  const uint64_t slide = bootArgs->kernelSlide;
  EXPECT_EQ(slide, GetSlideOffset());
  EXPECT_TRUE(BootModeTest(BOOT_MODE_SLIDE));
  EXPECT_NE(slide, 0u);
  EXPECT_NE(slide, 329 * kStep);
  EXPECT_EQ(slide % kStep, 0u);
  EXPECT_EQ(entry, 0x200000 + machotest::kCodeOffset + slide) << "entered at the slid _start";
  EXPECT_EQ(bootArgs->kernelAddress, 0x200000 + slide);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(bootArgs->commandLine)).find("slide"), std::string::npos)
      << "a random slide is not written into the kernel's command line";
}

// The user's own value is taken as given, so its failure is reported as before.
TEST_F(RandomSlideBootTest, AGivenSlideAboveInstalledMemoryStillFails) {
  simfw::SetLoadOptions(u"-v slide=200");
  EXPECT_EQ(simfw::RunLoader(), EFI_OUT_OF_RESOURCES);
  EXPECT_NE(simfw::ConsoleText().find("The kernel cannot be loaded (status 0x80000009)"), std::string::npos)
      << simfw::ConsoleText();
  EXPECT_EQ(GetSlideOffset(), 329 * kStep);
}

}  // namespace
