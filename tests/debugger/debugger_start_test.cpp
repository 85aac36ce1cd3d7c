// Start-up, announcement, symbol reports, break-in, debug services and stop.
#include "debugger/usb/usb_link.h"
#include "tests/debugger/debugger_fixture.h"
#include "tests/simfw/sim_ohci_1394.h"

using namespace simfw;

namespace {

TEST_F(DebuggerTest, WithoutDebugOptionTheDebuggerStaysOff) {
  for (const char *options : {static_cast<const char *>(nullptr), "", "/break /runimage=x"}) {
    EXPECT_EQ(BootDebuggerStart(options), EFI_SUCCESS);
    EXPECT_FALSE(BootDebuggerActive());
  }
  // The transport never touched its controller.
  EXPECT_EQ(usb->portResets, 0);
  EXPECT_TRUE(usb->setups.empty());
  EXPECT_EQ(BootDebuggerPrint("nothing %d", 1), 0u);
}

TEST_F(DebuggerTest, FirewireIsLookedForFirst) {
  SimOhci1394 &firewire = InstallOhci1394();
  ASSERT_EQ(BootDebuggerStart("/debug=usb /debug=1394 /channel=3"), EFI_SUCCESS);
  EXPECT_EQ(gBootDebugger.transportKind, kTransportFirewire);
  // The IEEE 1394 transport took its controller once, with the channel of these options in
  // the block the host reads (its word at offset 8); the USB controller stayed untouched.
  EXPECT_EQ(firewire.softResets, 1);
  ASSERT_NE(firewire.debugInfoAddress, 0u);
  uint32_t channel = 0;
  std::memcpy(&channel, reinterpret_cast<const uint8_t *>(uintptr_t{firewire.debugInfoAddress}) + 8, 4);
  EXPECT_EQ(channel, 3u);
  EXPECT_FALSE(firewire.host.DataPackets(kKdPacketDebugIo).empty());
  EXPECT_EQ(usb->portResets, 0);
  EXPECT_TRUE(usb->setups.empty());
}

TEST_F(DebuggerTest, ATransportThatCannotStartFailsTheStart) {
  // The built-in IEEE 1394 transport, on a machine without its controller.
  EXPECT_EQ(BootDebuggerStart("/debug=1394 /channel=1"), EFI_NOT_FOUND);
  EXPECT_FALSE(BootDebuggerActive());
  EXPECT_NE(ConsoleText().find("transport did not start (status 0x8000000e)"), std::string::npos);
}

TEST_F(DebuggerTest, FailuresAfterTheTransportStartedStopItAgain) {
  // The USB transport's start takes these (handle list, BAR descriptors, its link).
  constexpr int kUsbStartAllocations = 4;
  struct Case {
    const char *name;
    std::function<void(DebuggerTest &)> arrange;
    EFI_STATUS status;
    bool started;  // the transport had started, so it is stopped again
  };
  const Case cases[] = {
      {"transport fails", [](DebuggerTest &t) { t.usb->gone = true; }, EFI_DEVICE_ERROR, false},
      {"image without PE headers", [](DebuggerTest &t) { t.image[0] = 'X'; }, EFI_INVALID_PARAMETER, true},
      {"no page for the processor state", [](DebuggerTest &) { FailAllocationsAfter(kUsbStartAllocations); },
       EFI_OUT_OF_RESOURCES, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    SetUp();
    c.arrange(*this);
    EXPECT_EQ(BootDebuggerStart(kUsbOptions), c.status);
    EXPECT_FALSE(BootDebuggerActive());
    // A started transport configured its device; stopped, it gave its link back.
    EXPECT_EQ(usb->debugMode, c.started);
    EXPECT_EQ(gUsbLink, nullptr);
    EXPECT_EQ(Gate(3).entry, 0u);
    EXPECT_EQ(ModuleRecord()->fullName.buffer, 0u);
    EXPECT_TRUE(host->written.empty());
    EXPECT_EQ(LiveRecords(), 0u);
  }
}

TEST_F(DebuggerTest, StartAnnouncesAndReportsTheLoadersImage) {
  ASSERT_EQ(BootDebuggerStart(kUsbOptions), EFI_SUCCESS);
  const auto prints = host->DataPackets(kKdPacketDebugIo);
  ASSERT_EQ(prints.size(), 1u);
  const std::string banner = "<?dml?><col fg=\"changed\">BD: Boot Debugger Initialized</col>\n";
  EXPECT_EQ(prints[0].Word(0), kKdPrintString);
  EXPECT_EQ(prints[0].Word(8), banner.size());
  EXPECT_EQ(std::string(prints[0].message.begin() + 16, prints[0].message.end()), banner);

  const auto changes = host->DataPackets(kKdPacketStateChange);
  ASSERT_EQ(changes.size(), 1u);
  KdStateChange change;
  std::memcpy(&change, changes[0].message.data(), sizeof change);
  EXPECT_EQ(change.newState, kKdStateLoadSymbols);
  EXPECT_EQ(change.loadSymbols.pathNameLength, 9u);
  EXPECT_EQ(change.loadSymbols.imageBase, SignExtended(Addr(image)));
  EXPECT_EQ(change.loadSymbols.processId, 0xFFFFFFFFull);
  EXPECT_EQ(change.loadSymbols.checksum, kImageChecksum);
  EXPECT_EQ(change.loadSymbols.imageSize, kImageSize);
  EXPECT_EQ(change.loadSymbols.unload, 0);
  EXPECT_EQ(Bytes(changes[0].message.begin() + sizeof change, changes[0].message.end()),
            (Bytes{'d', 'i', 'd', 'a', '.', 'z', 'u', 'r', 0}));
  EXPECT_TRUE(gBootDebugger.symbolsReported);
  // The service resumes after its breakpoint instruction.
  EXPECT_EQ(Processor().lastResumed.eip, CodeAddress(kServiceCallOffset + 3));

  const KdLoadedModule32 *module = ModuleRecord();
  EXPECT_EQ(module->forwardLink, Addr(ModuleListHead()));
  EXPECT_EQ(module->backwardLink, Addr(ModuleListHead()));
  EXPECT_EQ(ModuleListHead()->forwardLink, Addr(module));
  EXPECT_EQ(module->imageBase, Addr(image));
  EXPECT_EQ(module->entryPoint, Addr(image) + kImageEntryOffset);
  EXPECT_EQ(module->imageSize, kImageSize);
  EXPECT_EQ(module->checksum, kImageChecksum);
  EXPECT_EQ(module->loadCount, 1);
  EXPECT_EQ(module->fullName.length, 16);
  EXPECT_EQ(module->baseName.maximumLength, 16);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(static_cast<uintptr_t>(module->fullName.buffer)), 8),
            u"dida.zur");
}

TEST_F(DebuggerTest, WithoutAHostTheAnnouncementIsTriedTenTimesAndTheBootGoesOn) {
  host->acknowledge = false;
  ASSERT_EQ(BootDebuggerStart(kUsbOptions), EFI_SUCCESS);
  // Ten announcements of five attempts each (no send ever completed), no symbol report.
  EXPECT_EQ(host->DataPackets(kKdPacketDebugIo).size(), 50u);
  EXPECT_TRUE(host->DataPackets(kKdPacketStateChange).empty());
  EXPECT_TRUE(gBootDebugger.hostAbsent);
  // Prints now fail at once; a breakpoint waits for a host.
  const char text[] = "late";
  EXPECT_EQ(DebugServiceCall(1, Addr(text), 4, 0, 0), kNtDebuggerInactive);
  usb->idleNakLimit = 100;
  EXPECT_THROW(DebugBreakInstruction(), std::runtime_error);
}

TEST_F(DebuggerTest, BreakOptionStopsAtOnceWithABreakpointReport) {
  ASSERT_EQ(BootDebuggerStart("/debug=usb /targetname=t /break"), EFI_SUCCESS);
  const KdStateChange change = LastStateChange();
  const UINT32 at = CodeAddress(kBreakpointOffset);
  EXPECT_EQ(change.newState, kKdStateException);
  EXPECT_EQ(change.processorCount, 1u);
  EXPECT_EQ(change.programCounter, SignExtended(at));
  EXPECT_EQ(change.exception.code, kExceptionBreakpoint);
  EXPECT_EQ(change.exception.address, SignExtended(at));
  EXPECT_EQ(change.exception.parameterCount, 0u);
  EXPECT_EQ(change.exception.firstChance, 1u);
  EXPECT_EQ(change.reportFlags, 1);
  EXPECT_EQ(change.segCs, Processor().cs);
  EXPECT_EQ(change.eflags, 0x202u);
  EXPECT_EQ(change.dr7, 0x400u);
  ASSERT_EQ(change.instructionCount, 16);
  EXPECT_EQ(change.instructionStream[0], 0xCC);
  EXPECT_EQ(change.instructionStream[1], 0x90);
  // Resumed at the breakpoint address: the host did not move EIP.
  EXPECT_EQ(Processor().lastResumed.eip, at);
}

// Addresses and 32-bit values travel sign-extended, so that the upper half of the address
// space reads as it does on a 64-bit host; the process id alone is zero-extended.
TEST_F(DebuggerTest, AddressesAboveTwoGigabytesAreSignExtended) {
  StartWithHost();
  Processor().cr2 = 0x80000123;
  TrapFrame fault = {};
  fault.cs = Processor().cs;
  fault.eflags = 0x202;
  fault.eip = 0x80000010;
  fault.errorCode = 2;
  RaiseTrap(14, fault);
  KdStateChange change = LastStateChange();
  EXPECT_EQ(change.programCounter, 0xFFFFFFFF80000010ull);
  EXPECT_EQ(change.exception.address, 0xFFFFFFFF80000010ull);
  ASSERT_EQ(change.exception.parameterCount, 3u);
  EXPECT_EQ(change.exception.parameters[0], 2ull);
  EXPECT_EQ(change.exception.parameters[1], 0xFFFFFFFF80000123ull);

  const UINT32 info[4] = {0xC0000000, 0xFFFFFFFF, 0x1234, 0x5000};
  host->written.clear();
  DebugServiceCall(3, 0, Addr(info), 0, 0);
  change = LastStateChange();
  EXPECT_EQ(change.loadSymbols.imageBase, 0xFFFFFFFFC0000000ull);
  EXPECT_EQ(change.loadSymbols.processId, 0x00000000FFFFFFFFull);
}

TEST_F(DebuggerTest, BreakInDuringStartUpStopsTheTarget) {
  // It arrives while the image report waits for the host.
  host->onIdle = [](KdHost &h) {
    h.QueueBreakIn();
    h.onIdle = nullptr;
  };
  ASSERT_EQ(BootDebuggerStart(kUsbOptions), EFI_SUCCESS);
  const auto prints = host->DataPackets(kKdPacketDebugIo);
  ASSERT_EQ(prints.size(), 2u);
  EXPECT_EQ(std::string(prints[1].message.begin() + 16, prints[1].message.end()),
            "User requested boot debugger break!\r\n");
  EXPECT_EQ(LastStateChange().exception.code, kExceptionBreakpoint);
}

TEST_F(DebuggerTest, PrintReportsABreakInThatArrivedMeanwhile) {
  StartWithHost();
  const char text[] = "hello";
  EXPECT_EQ(DebugServiceCall(1, Addr(text), 5, 0, 0), kNtSuccess);
  host->QueueBreakIn();
  EXPECT_EQ(DebugServiceCall(1, Addr(text), 5 | 0xFFFF0000, 0, 0), kNtBreakpoint);
  const auto prints = host->DataPackets(kKdPacketDebugIo);
  ASSERT_EQ(prints.size(), 2u);
  EXPECT_EQ(std::string(prints[1].message.begin() + 16, prints[1].message.end()), "hello");
  EXPECT_EQ(BootDebuggerPrint("%a=%d", "x", 42), 4u);
  EXPECT_EQ(std::string(host->written.back().message.begin() + 16, host->written.back().message.end()), "x=42");
}

TEST_F(DebuggerTest, PromptReturnsTheHostsAnswerCutToTheReplyBuffer) {
  StartWithHost();
  const char prompt[] = "name? ";
  // The answer goes once the prompt is through, as the device hands on what is queued.
  Bytes io(16, 0);
  PutLe(io, 0, kKdGetString, 4);
  host->QueueData(kKdPacketDebugIo, io, Bytes{'y', 'e', 's'});
  host->nextId ^= 1;
  ASSERT_EQ(DebugServiceCall(2, Addr(prompt), 6, Addr(memory), 2), 2u);
  EXPECT_EQ(memory[0], 'y');
  EXPECT_EQ(memory[1], 'e');
  const auto prompts = host->DataPackets(kKdPacketDebugIo);
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].Word(0), kKdGetString);
  EXPECT_EQ(prompts[0].Word(8), 6u);
  EXPECT_EQ(prompts[0].Word(12), 2u);
  EXPECT_EQ(Processor().lastResumed.eip, CodeAddress(kServiceCallOffset + 3));
}

TEST_F(DebuggerTest, StopReportsTheUnloadAndPutsBreakpointBytesBack) {
  StartWithHost();
  const uint8_t original = memory[100];
  Serve({{kKdWriteBreakpoint, Le64(Addr(memory + 100)), {}}});
  ASSERT_EQ(memory[100], 0xCC);
  host->written.clear();
  BootDebuggerStop();
  const KdStateChange change = LastStateChange();
  EXPECT_EQ(change.newState, kKdStateLoadSymbols);
  EXPECT_EQ(change.loadSymbols.unload, 1);
  EXPECT_EQ(change.loadSymbols.pathNameLength, 0u);
  EXPECT_EQ(change.loadSymbols.imageBase, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(change.loadSymbols.processId, 0u);
  EXPECT_EQ(memory[100], original);
  EXPECT_EQ(gUsbLink, nullptr);  // the transport stopped
  EXPECT_FALSE(BootDebuggerActive());
  EXPECT_EQ(ModuleRecord()->fullName.length, 0);
  EXPECT_EQ(LiveRecords(), 0u);
  // Nothing reaches the debugger's vectors any more.
  EXPECT_EQ(BootDebuggerPrint("after"), 0u);
}

}  // namespace
