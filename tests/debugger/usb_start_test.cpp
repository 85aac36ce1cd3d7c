// Start-up of the USB transport: the controller, its debug port and the debug device.
#include "tests/debugger/transport_fixture.h"

using namespace simfw;

namespace {

constexpr uint32_t kRun = 1, kOwner = 1u << 30, kEnabled = 1u << 28, kInUse = 1u << 10;

TEST_F(UsbTransportTest, StartsOverTheDebugPortAndAnnouncesToTheHost) {
  SimEhciDebugPort &e = Ehci();
  const LeakCheck leaks;
  ASSERT_EQ(BootDebuggerStart("/debug=usb /targetname=t"), EFI_SUCCESS);

  // The announcement and the loader's image reached the host, each acknowledged.
  const auto prints = e.host.DataPackets(kKdPacketDebugIo);
  ASSERT_EQ(prints.size(), 1u);
  EXPECT_EQ(std::string(prints[0].message.begin() + 16, prints[0].message.end()),
            "<?dml?><col fg=\"changed\">BD: Boot Debugger Initialized</col>\n");
  EXPECT_EQ(prints[0].header.id, kKdInitialPacketId | kKdSyncPacketId);
  const auto changes = e.host.DataPackets(kKdPacketStateChange);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].Word(0), kKdStateLoadSymbols);
  EXPECT_FALSE(gBootDebugger.hostAbsent);
  EXPECT_TRUE(gBootDebugger.symbolsReported);

  // Setup: the debug descriptor, address 127, debug mode.
  ASSERT_EQ(e.setups.size(), 3u);
  EXPECT_EQ(e.setups[0], (Bytes{0x80, 6, 0x00, 0x0A, 0, 0, 4, 0}));
  EXPECT_EQ(e.setups[1], (Bytes{0x00, 5, 127, 0, 0, 0, 0, 0}));
  EXPECT_EQ(e.setups[2], (Bytes{0x00, 3, 6, 0, 0, 0, 0, 0}));
  EXPECT_EQ(e.address, 127);
  EXPECT_TRUE(e.debugMode);
  EXPECT_EQ(e.portResets, 1);

  // Memory decoding and bus mastering; the controller left halted with the port owned.
  ASSERT_EQ(e.pci->attributeCalls.size(), 1u);
  EXPECT_EQ(e.pci->attributeCalls[0], (std::pair<uint32_t, uint64_t>{EfiPciIoAttributeOperationEnable, 0x600}));
  EXPECT_EQ(e.usbCommand & kRun, 0u);
  const uint32_t control = RegisterRead32(e.mmioBase + e.debugOffset);
  EXPECT_EQ(control & (kOwner | kEnabled | kInUse), kOwner | kEnabled | kInUse);
  EXPECT_EQ(RegisterRead32(e.mmioBase + e.capLength + 0x40), 1u) << "CONFIGFLAG";

  // Every message ends with a chunk shorter than 8 bytes.
  for (size_t i = 0, at = 0; i < e.messages.size(); ++i) {
    at += (e.messages[i].size() / 8) + 1;
    ASSERT_LE(at, e.chunkSizes.size());
    EXPECT_LT(e.chunkSizes[at - 1], 8u);
  }

  BootDebuggerStop();
  EXPECT_EQ(gUsbLink, nullptr);
  leaks.ExpectBalanced("by a started and stopped transport (records, handle lists, BAR descriptor)");
}

// The target name as the cable's name query reports it.
TEST_F(UsbTransportTest, TheNameQueryIsAnsweredWithTheTargetName) {
  const struct {
    const char *options;
    std::string name;
  } cases[] = {
      {"/debug=usb /targetname=box-7_a more", "BOX-7_A"},
      {"/targetname=ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd /debug=usb", "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234"},
      {"/debug=usb /targetname=", ""},
      {"/debug=usb /targetname=ok.local", "OK"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.options);
    Renew();
    StartWithHost(c.options);
    ehci->host.QueueRaw(Bytes{'N', 'A', 'M', 'E', '?'});
    EXPECT_EQ(BootDebuggerPrint("x"), 1u);
    ASSERT_EQ(ehci->nameAnswers.size(), 1u);
    Bytes expected = {'N', 'A', 'M', 'E', '='};
    expected.insert(expected.end(), c.name.begin(), c.name.end());
    expected.push_back(0);
    EXPECT_EQ(ehci->nameAnswers[0], expected);
  }
}

// Each failure ends the start with its status, leaves the debugger off and gives back
// everything that was taken.
TEST_F(UsbTransportTest, StartFailuresGiveTheirStatusAndReleaseEverything) {
  struct Case {
    const char *name;
    const char *options;
    std::function<void(UsbTransportTest &)> arrange;
    EFI_STATUS status;
  };
  const char *kOptions = "/debug=usb /targetname=t";
  const Case cases[] = {
      {"no target name", "/debug=usb", [](UsbTransportTest &t) { t.Ehci(); }, EFI_INVALID_PARAMETER},
      {"no EHCI controller", kOptions, [](UsbTransportTest &) {}, EFI_NOT_FOUND},
      {"only a controller of another interface", kOptions,
       [](UsbTransportTest &) { AddPciIoFunction(0, 0x14, 0, 0x0C, 0x03, 0x30); }, EFI_NOT_FOUND},
      {"the controller elsewhere", "/debug=usb /targetname=t /bus=3", [](UsbTransportTest &t) { t.Ehci(); },
       EFI_NOT_FOUND},
      {"its location unknown", "/debug=usb /targetname=t /dev=29",
       [](UsbTransportTest &t) { t.Ehci().pci->getLocationStatus = EFI_DEVICE_ERROR; }, EFI_NOT_FOUND},
      {"configuration space unreadable", kOptions,
       [](UsbTransportTest &t) { t.Ehci().pci->configReadStatus = EFI_DEVICE_ERROR; }, EFI_NOT_FOUND},
      {"BAR 0 is I/O", kOptions, [](UsbTransportTest &t) { t.Ehci().pci->barResourceType = 1; }, EFI_NOT_FOUND},
      {"BAR 0 too small", kOptions, [](UsbTransportTest &t) { t.Ehci().pci->barLength = 1023; }, EFI_NOT_FOUND},
      {"BAR 0 not implemented", kOptions, [](UsbTransportTest &t) { t.Ehci().pci->describeBar = false; },
       EFI_NOT_FOUND},
      {"BAR 0 above 4 GB", kOptions, [](UsbTransportTest &t) { t.Ehci().pci->barBase = 0x100000000ULL; },
       EFI_NOT_FOUND},
      {"BAR 0 reaching past 4 GB", kOptions, [](UsbTransportTest &t) { t.Ehci().pci->barBase = 0xFFFFFE00; },
       EFI_NOT_FOUND},
      {"GetBarAttributes fails", kOptions,
       [](UsbTransportTest &t) { t.Ehci().pci->getBarAttributesStatus = EFI_UNSUPPORTED; }, EFI_UNSUPPORTED},
      {"Attributes fails", kOptions, [](UsbTransportTest &t) { t.Ehci().pci->attributesStatus = EFI_UNSUPPORTED; },
       EFI_UNSUPPORTED},
      {"LocateHandleBuffer fails", kOptions,
       [](UsbTransportTest &t) {
         t.Ehci();
         gBS->LocateHandleBuffer = [](EFI_LOCATE_SEARCH_TYPE, const EFI_GUID *, void *, UINTN *,
                                      EFI_HANDLE **) -> EFI_STATUS { return EFI_OUT_OF_RESOURCES; };
       },
       EFI_OUT_OF_RESOURCES},
      {"no memory for the link", kOptions,
       [](UsbTransportTest &t) {
         t.Ehci();
         FailAllocationsAfter(2);  // the handle list and the BAR descriptor
       },
       EFI_OUT_OF_RESOURCES},
      {"no capability list", kOptions, [](UsbTransportTest &t) { t.Ehci().pci->config[6] = 0; }, EFI_DEVICE_ERROR},
      {"no debug port capability", kOptions, [](UsbTransportTest &t) { t.Ehci().pci->config[0x58] = 0x05; },
       EFI_DEVICE_ERROR},
      {"a capability pointer not a multiple of 4", kOptions,
       [](UsbTransportTest &t) { t.Ehci().pci->config[0x51] = 0x57; }, EFI_DEVICE_ERROR},
      {"a capability list that loops", kOptions,
       [](UsbTransportTest &t) {
         auto &config = t.Ehci().pci->config;
         config[0x51] = 0x50;
       },
       EFI_DEVICE_ERROR},
      {"the debug port in another BAR", kOptions, [](UsbTransportTest &t) { t.Ehci().pci->config[0x5B] = 0x40; },
       EFI_DEVICE_ERROR},
      {"the debug port block outside BAR 0", kOptions,
       [](UsbTransportTest &t) {
         auto &config = t.Ehci().pci->config;
         config[0x5A] = 0xF0;
         config[0x5B] = 0x23;  // offset 0x3F0: its 20 bytes end past 0x400
       },
       EFI_DEVICE_ERROR},
      {"debug port number 0", kOptions, [](UsbTransportTest &t) { t.Ehci().debugPortNumber = 0; }, EFI_DEVICE_ERROR},
      {"debug port number above the ports", kOptions, [](UsbTransportTest &t) { t.Ehci().debugPortNumber = 5; },
       EFI_DEVICE_ERROR},
      {"controller gone", kOptions, [](UsbTransportTest &t) { t.Ehci().gone = true; }, EFI_DEVICE_ERROR},
      {"controller never halts", kOptions, [](UsbTransportTest &t) { t.Ehci().neverHalts = true; }, EFI_DEVICE_ERROR},
      {"reset never completes", kOptions, [](UsbTransportTest &t) { t.Ehci().resetSticks = true; }, EFI_DEVICE_ERROR},
      {"schedules on after the reset", kOptions, [](UsbTransportTest &t) { t.Ehci().schedulesAfterReset = true; },
       EFI_DEVICE_ERROR},
      {"controller never starts", kOptions, [](UsbTransportTest &t) { t.Ehci().neverStarts = true; }, EFI_DEVICE_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    c.arrange(*this);
    ExpectStartFailsCleanly(c.options, c.status);
    EXPECT_EQ(gUsbLink, nullptr);
    if (ehci) EXPECT_TRUE(ehci->host.written.empty());
  }
}

TEST_F(UsbTransportTest, TheControllerIsTakenByItsPciLocation) {
  // A first controller without a debug port; the one asked for has it.
  SimPciIoFunction &plain = AddPciIoFunction(0, 0x1A, 0, 0x0C, 0x03, 0x20);
  plain.barBase = 0xFEC00000;
  plain.barLength = 0x400;
  ehci = &InstallEhciDebugPort(2, 0x1D, 7);
  EXPECT_EQ(BootDebuggerStart("/debug=usb /targetname=t /seg=0 /bus=2 /dev=29 /func=7"), EFI_SUCCESS);
  EXPECT_TRUE(plain.attributeCalls.empty());
  EXPECT_FALSE(gBootDebugger.hostAbsent);
  BootDebuggerStop();
  // Without the location the first one is taken, and has no debug port.
  EXPECT_EQ(BootDebuggerStart("/debug=usb /targetname=t"), EFI_DEVICE_ERROR);
  EXPECT_EQ(plain.attributeCalls.size(), 1u);
}

TEST_F(UsbTransportTest, ConnectAllConnectsEveryHandleUntilNoNewOnesAppear) {
  SimEhciDebugPort &e = Ehci();
  // Connecting the controller's handle brings up one child handle, once.
  bool grown = false;
  OnConnectController([&](EFI_HANDLE h) {
    if (h == e.pci->handle && !grown) {
      grown = true;
      NewHandle();
    }
    return EFI_NOT_FOUND;
  });
  UINTN handles = 0;
  EFI_HANDLE *list = nullptr;
  ASSERT_EQ(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &handles, &list), EFI_SUCCESS);
  gBS->FreePool(list);

  EXPECT_EQ(BootDebuggerStart("/debug=usb /targetname=t /connectall"), EFI_SUCCESS);
  const auto &calls = ConnectControllerCalls();
  // A round over the first listing, one over the grown one, then a listing of the same size.
  EXPECT_EQ(calls.size(), handles + handles + 1);
  for (const auto &call : calls) EXPECT_TRUE(call.recursive);
  BootDebuggerStop();

  gBS->LocateHandleBuffer = [](EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *, void *, UINTN *,
                               EFI_HANDLE **) -> EFI_STATUS {
    return type == AllHandles ? EFI_DEVICE_ERROR : EFI_NOT_FOUND;
  };
  EXPECT_EQ(BootDebuggerStart("/debug=usb /targetname=t /connectall"), EFI_DEVICE_ERROR);
}

TEST_F(UsbTransportTest, ConnectWaitStallsBeforeTheControllerIsLookedFor) {
  SimEhciDebugPort &e = Ehci();
  static std::vector<UINTN> stalls;
  static SimEhciDebugPort *port;
  static int readsAtFirstStall;
  stalls.clear();
  port = &e;
  readsAtFirstStall = 0;
  gBS->Stall = [](UINTN microseconds) -> EFI_STATUS {
    if (stalls.empty()) readsAtFirstStall = port->pci->configReads;
    stalls.push_back(microseconds);
    return EFI_DEVICE_ERROR;  // a failing stall does not stop the start
  };
  EXPECT_EQ(BootDebuggerStart("/debug=usb /targetname=t /connectwait=3"), EFI_SUCCESS);
  EXPECT_EQ(stalls, (std::vector<UINTN>{1000000, 1000000, 1000000}));
  EXPECT_EQ(readsAtFirstStall, 0);
  EXPECT_TRUE(e.pci->configReads > 0);
}

// Without a device the start gives up after 7 tries, 500 ms apart, and the boot goes on
// with the host absent; the first packet after the device came brings the link up.
TEST_F(UsbTransportTest, WithoutADeviceTheStartGivesUpAndALaterPacketRestartsTheLink) {
  SimEhciDebugPort &e = Ehci();
  e.devicePresent = false;
  const uint64_t before = NowNanoseconds();
  ASSERT_EQ(BootDebuggerStart("/debug=usb /targetname=t"), EFI_SUCCESS);
  // 7 tries; then every announcement's 5 attempts try a restart before the write and
  // before the read, and its print polls for a break-in; the last poll follows the report.
  const size_t restarts = 10 * (5 * 2 + 1) + 1;
  EXPECT_EQ(Count(ConsoleText(), "debug device not connected"), 7 + restarts);
  EXPECT_EQ(Count(ConsoleText(), "reinitialize device 00000000"), restarts);
  EXPECT_GE(NowNanoseconds() - before, 3500000000ull);
  EXPECT_TRUE(gBootDebugger.hostAbsent);
  EXPECT_TRUE(gUsbLink->needsRestart);
  EXPECT_TRUE(e.host.written.empty());
  EXPECT_EQ(e.usbCommand & kRun, 0u) << "halted";

  // A breakpoint's report is never given up: it restarts the link and reaches the host.
  ClearConsole();
  e.devicePresent = true;
  DebugBreakInstruction();
  EXPECT_NE(ConsoleText().find("reinitialize device 00000001"), std::string::npos) << ConsoleText();
  EXPECT_FALSE(gUsbLink->needsRestart);
  EXPECT_EQ(e.usbCommand & kRun, 0u) << "halted again after the restart";
  ASSERT_EQ(e.host.DataPackets(kKdPacketStateChange).size(), 1u);
  EXPECT_EQ(e.host.DataPackets(kKdPacketStateChange)[0].Word(0), kKdStateException);
}

// A connected device that refuses its setup is tried 20 times; one that stalls only twice
// is configured within the first try.
TEST_F(UsbTransportTest, ADeviceThatRefusesSetupLeavesTheHostAbsent) {
  const struct {
    const char *name;
    std::function<void(SimEhciDebugPort &)> arrange;
    bool configured;
    int portResets;
  } cases[] = {
      {"descriptor always stalls", [](SimEhciDebugPort &e) { e.descriptorStalls = 1000; }, false, 20},
      {"descriptor too short", [](SimEhciDebugPort &e) { e.descriptorLength = 3; }, false, 20},
      {"descriptor too long", [](SimEhciDebugPort &e) { e.descriptorLength = 8; }, false, 20},
      {"debug mode refused", [](SimEhciDebugPort &e) { e.stallDebugMode = true; }, false, 20},
      {"descriptor stalls twice", [](SimEhciDebugPort &e) { e.descriptorStalls = 2; }, true, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    c.arrange(Ehci());
    ehci->host.acknowledge = c.configured;
    ASSERT_EQ(BootDebuggerStart("/debug=usb /targetname=t"), EFI_SUCCESS);
    EXPECT_EQ(ehci->debugMode, c.configured);
    EXPECT_EQ(gBootDebugger.hostAbsent, !c.configured);
    if (!c.configured)
      EXPECT_GE(ehci->portResets, c.portResets);
    else
      EXPECT_EQ(ehci->portResets, c.portResets);
  }
}

TEST_F(UsbTransportTest, WaitUsbWaitsForTheDeviceToBePluggedIn) {
  SimEhciDebugPort &e = Ehci();
  e.devicePresent = false;
  e.connectAfterReads = 20000;
  ASSERT_EQ(BootDebuggerStart("/debug=usb /targetname=t /waitusb"), EFI_SUCCESS);
  const std::string console = ConsoleText();
  EXPECT_NE(console.find("waiting debug device ...(0x00001000 -> 0x00001003) [DONE]"), std::string::npos) << console;
  EXPECT_FALSE(gBootDebugger.hostAbsent);
  EXPECT_EQ(e.host.DataPackets(kKdPacketDebugIo).size(), 1u);
}

// A clock that cannot be read leaves only the awaited bits to end the waits.
TEST_F(UsbTransportTest, StartsWithAFailingClock) {
  Ehci();
  gRT->GetTime = [](EFI_TIME *, EFI_TIME_CAPABILITIES *) -> EFI_STATUS { return EFI_DEVICE_ERROR; };
  EXPECT_EQ(BootDebuggerStart("/debug=usb /targetname=t"), EFI_SUCCESS);
  EXPECT_FALSE(gBootDebugger.hostAbsent);
}

}  // namespace
