// A whole boot on the simulated firmware: a bare kernel is loaded, the record finished,
// boot services left, and the kernel entered with EAX = the boot-arguments record.
#include <string>

#include "state/boot_mode.h"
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
    bootVolume = &volume;
    volume.AddFile("\\System\\Library\\CoreServices\\dida.zur", {'M', 'Z'});
    kernelFile = &volume.AddFile("\\System\\Library\\Kernels\\kernel", machotest::Write(machotest::SampleKernel()));
    volume.AddFolder("\\System\\Library\\Extensions");
    auto *image = simfw::LoadedImage();
    image->DeviceHandle = volume.handle;
    image->FilePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(
        simfw::KeepBytes(simfw::DevicePathBuilder().File(u"\\System\\Library\\CoreServices\\dida.zur").End()));
    simfw::SetLoadOptions(u"-v keepsyms=1 slide=0");  // unslid, so the kernel fits the simulated RAM
    simfw::InstallKeyState(0, {});
    simfw::InstallConsoleControl();
  }
  simfw::SimVolume *bootVolume = nullptr;
  simfw::SimFile *kernelFile = nullptr;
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

// A firmware whose variable writes end with boot services: the kernel still finds its
// _IdlePML4 in "IdlePML4", which also replaces one left with other attributes.
struct WritesEndAtTheExit {
  static inline decltype(EFI_RUNTIME_SERVICES::SetVariable) original = nullptr;
  static EFI_STATUS EFIAPI SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size,
                                       const void *data) {
    if (!simfw::SystemTable()->BootServices) return EFI_UNSUPPORTED;
    return original(name, guid, attributes, size, data);
  }
};

TEST_F(KernelEntryTest, IdlePml4IsPublishedWhileVariablesCanStillBeWritten) {
  EFI_RUNTIME_SERVICES *runtime = simfw::SystemTable()->RuntimeServices;
  WritesEndAtTheExit::original = runtime->SetVariable;
  runtime->SetVariable = WritesEndAtTheExit::SetVariable;
  simfw::SetVariable(u"IdlePML4", LOADER_VENDOR_VARIABLE_GUID,
                     EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, simfw::Bytes(8, 0x77));
  EXPECT_THROW(simfw::RunLoader(), simfw::KernelEntered) << simfw::ConsoleText();
  UINT32 attributes = 0;
  uint64_t value = 0;
  UINTN size = sizeof value;
  ASSERT_EQ(runtime->GetVariable(u"IdlePML4", &LOADER_VENDOR_VARIABLE_GUID, &attributes, &size, &value), EFI_SUCCESS);
  EXPECT_EQ(attributes, 7u) << "non-volatile, boot-service and runtime access";
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(value, 0xFFFFFF8000202800ULL) << "the sample kernel's _IdlePML4, unslid";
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

// A kernel cache that fails after its segments are placed gives their pages and the kernel
// range back, so the bare kernel it falls back to lands at the same addresses. The cache is
// built one page lower than the kernel: its pages overlap the kernel's, and it would leave
// the lowest kernel address below the kernel's if the range were not restored.
struct LateCacheFault {
  const char *name;
  void (*spoil)(macho::Image &);
};
class KernelCacheFallbackTest : public KernelEntryTest, public testing::WithParamInterface<LateCacheFault> {};

TEST_P(KernelCacheFallbackTest, ACacheFailingLateLeavesRoomForTheBareKernel) {
  const EFI_TIME noon{2024, 3, 5, 12, 0, 0};
  EFI_TIME stamp = noon;
  stamp.Second = 1;  // what the cache tools write: one second after the kernel
  kernelFile->modified = noon;
  macho::Image cache = machotest::SampleKernel(machotest::kBase - 0x1000);
  GetParam().spoil(cache);
  bootVolume->AddFile("\\System\\Library\\Prelinkedkernels\\prelinkedkernel", machotest::Write(cache), stamp);
  UINT32 eax = 0;
  try {
    const EFI_STATUS status = simfw::RunLoader();
    FAIL() << "the loader returned 0x" << std::hex << status << ":\n" << simfw::ConsoleText();
  } catch (const simfw::KernelEntered &entered) {
    eax = entered.eax;
  }
  const auto *bootArgs = static_cast<const BootArgs *>(PhysToPtr(eax));
  EXPECT_EQ(bootArgs->kernelAddress, 0x200000u) << "the range starts at the bare kernel";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, KernelCacheFallbackTest,
    testing::Values(
        LateCacheFault{"ThreadState32", [](macho::Image &i) { i.thread = macho::X86ThreadState32(0x1000); }},
        // The symbol table before any __LINKEDIT holds it.
        LateCacheFault{
            "SymbolTableFirst",
            [](macho::Image &i) {
              i.symbols.clear();
              i.localRelocations.clear();
              i.extraCommands.push_back({LC_SYMTAB, macho::Bytes{0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}});
            }},
        // A third segment that runs past the kernel's 1 GiB window.
        LateCacheFault{"SegmentPastTheWindow",
                       [](macho::Image &i) {
                         macho::Segment past;
                         past.name = "__PAST";
                         past.address = (machotest::kBase - 0x1000) + 0x3FE00000;
                         past.memorySize = 0x2000;
                         i.segments.push_back(past);
                         i.linkeditAddress = machotest::kBase + 0x6000;
                       }}),
    [](const testing::TestParamInfo<LateCacheFault> &info) { return std::string(info.param.name); });

}  // namespace
