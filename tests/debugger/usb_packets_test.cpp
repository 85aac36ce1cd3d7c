// Packets over the USB transport: framing, requests and replies with acknowledgements,
// and what the link does when the device or the host stops answering.
#include "tests/debugger/transport_fixture.h"

using namespace simfw;

namespace {

Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Messages go out as 8-byte chunks and a shorter closing one, however the pieces fall.
TEST_F(UsbTransportTest, MessagesAreFramedAsEightByteChunksAndAShortOne) {
  StartWithHost();
  const struct {
    std::vector<std::string> pieces;
    std::vector<size_t> chunks;
  } cases[] = {
      {{std::string(32, 'a')}, {8, 8, 8, 8, 0}},
      {{std::string(20, 'b')}, {8, 8, 4}},
      {{"abc", "defgh", "ijklmnopq"}, {8, 8, 1}},
      {{"x"}, {1}},
      {{"", std::string(8, 'c'), ""}, {8, 0}},
      {{}, {}},
      // A long piece after a short one crosses every chunk at an odd offset.
      {{"12345", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "xyz"}, {8, 8, 8, 8, 2}},
  };
  for (const auto &c : cases) {
    std::vector<KdLinkPiece> pieces;
    std::string all;
    for (const auto &p : c.pieces) {
      pieces.push_back({p.data(), static_cast<UINT32>(p.size())});
      all += p;
    }
    Forget();
    UsbWriteMessage(pieces.data(), static_cast<UINT32>(pieces.size()));
    EXPECT_EQ(ehci->chunkSizes, c.chunks) << all;
    if (!all.empty()) {
      ASSERT_EQ(ehci->messages.size(), 1u);
      EXPECT_EQ(ehci->messages[0], Text(all));
    } else {
      EXPECT_TRUE(ehci->messages.empty());
    }
  }
}

TEST_F(UsbTransportTest, RequestsAndRepliesTravelBothWaysWithAcknowledgements) {
  StartWithHost();
  KdHost &host = ehci->host;
  const uint32_t firstId = host.nextId;
  const Bytes original(memory, memory + 3944);
  host.QueueRequest(kKdReadVirtualMemory, MemoryRequest(Addr(memory), 3944));
  host.QueueRequest(kKdWriteVirtualMemory, MemoryRequest(Addr(memory) + 8, 4), Bytes{9, 8, 7, 6});
  host.QueueRequest(kKdGetVersion);
  DebugBreakInstruction();

  const auto replies = Replies();
  ASSERT_EQ(replies.size(), 3u);
  // The largest reply fills the receive buffer's worth: 16 + 56 + 3944 bytes.
  EXPECT_EQ(replies[0].status, kNtSuccess);
  EXPECT_EQ(replies[0].Word(12), 3944u);
  ASSERT_EQ(replies[0].data.size(), 3944u);
  EXPECT_EQ(replies[0].data, original);
  EXPECT_EQ(replies[1].status, kNtSuccess);
  EXPECT_EQ(Bytes(memory + 8, memory + 12), (Bytes{9, 8, 7, 6}));
  EXPECT_EQ(replies[2].api, kKdGetVersion);
  EXPECT_EQ(replies[2].Word(8) & 0xFFFF, 0x014Cu);

  // The target acknowledged each request (and the Continue) by its id.
  const auto acks = host.Controls(kKdPacketAcknowledge);
  ASSERT_EQ(acks.size(), 4u);
  for (size_t i = 0; i < acks.size(); ++i) EXPECT_EQ(acks[i].header.id, firstId ^ (i & 1));
  // Every message the target wrote, the largest too, ended with a short chunk.
  size_t chunks = 0;
  for (const auto &m : ehci->messages) chunks += m.size() / 8 + 1;
  EXPECT_EQ(chunks, ehci->chunkSizes.size());
  size_t largest = 0;
  for (const auto &m : ehci->messages) largest = std::max(largest, m.size());
  EXPECT_EQ(largest, 16u + 56u + 3944u);
}

TEST_F(UsbTransportTest, TheNameQueryIsAnsweredWhileTheTargetWaitsForItsPacket) {
  StartWithHost("/debug=usb /targetname=lab1");
  ehci->host.QueueRaw(Text("NAME?"));
  ehci->host.QueueRequest(kKdGetVersion);
  DebugBreakInstruction();
  ASSERT_EQ(ehci->nameAnswers.size(), 1u);
  EXPECT_EQ(ehci->nameAnswers[0], (Bytes{'N', 'A', 'M', 'E', '=', 'L', 'A', 'B', '1', 0}));
  ASSERT_EQ(Replies().size(), 1u);
  EXPECT_EQ(Replies()[0].api, kKdGetVersion);
}

TEST_F(UsbTransportTest, ABreakInDuringAPrintIsReported) {
  StartWithHost();
  ehci->host.QueueBreakIn();
  const char text[] = "hello";
  EXPECT_EQ(DebugServiceCall(1, Addr(text), 5, 0, 0), kNtBreakpoint);
  const char again[] = "again";
  EXPECT_EQ(DebugServiceCall(1, Addr(again), 5, 0, 0), kNtSuccess);
}

// What the device hands over is outside input: a message too short for a header, one
// longer than the receive buffer, are answered and dropped; the next request is served.
TEST_F(UsbTransportTest, MalformedMessagesFromTheDeviceAreDropped) {
  StartWithHost();
  KdHost &host = ehci->host;
  Bytes before(memory, memory + 64);
  host.QueueRaw(Bytes(10, 0x30));
  // A write request of 5000 bytes: longer than any packet and the receive buffer.
  Bytes huge(16 + 56, 0);
  PutLe(huge, 0, kKdDataLeader, 4);
  PutLe(huge, 4, kKdPacketStateManipulate, 2);
  PutLe(huge, 16, kKdWriteVirtualMemory, 4);
  PutLe(huge, 16 + 16, Addr(memory), 8);
  huge.resize(5000, 0xEE);
  host.QueueRaw(huge);
  host.QueueRequest(kKdGetVersion);
  // Each dropped message is followed by the host's next one once the target has answered.
  host.onIdle = [this](KdHost &) { ehci->Release(); };
  DebugBreakInstruction();

  const std::string console = ConsoleText();
  EXPECT_NE(console.find("[RECV] small length 0000000a"), std::string::npos) << console;
  EXPECT_NE(console.find("reinitialize device 00000001"), std::string::npos);
  EXPECT_EQ(Bytes(memory, memory + 64), before) << "nothing of the oversized message was written";
  const auto replies = Replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].api, kKdGetVersion);
}

// The largest packet a host may send (byte count 4000: 16 + 4000 bytes, the receive buffer
// exactly) arrives whole, whether the target waits for it or is writing when it comes.
TEST_F(UsbTransportTest, TheLargestHostPacketIsReceivedBothWays) {
  for (const bool whileWriting : {false, true}) {
    SCOPED_TRACE(whileWriting ? "while writing" : "awaited");
    Renew();
    StartWithHost();
    Bytes bytes(3944);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 5);
    ehci->host.QueueRequest(kKdWriteVirtualMemory, MemoryRequest(Addr(memory + 100), 3944), bytes);
    ASSERT_EQ(ehci->host.inbound.back().size(), 16u + 4000u);
    ehci->Release();
    if (whileWriting) {
      // Each attempt of a NAKed chunk first reads what the device holds.
      ehci->outNaks = 600;
      const KdLinkPiece piece = {"short", 5};
      UsbWriteMessage(&piece, 1);
      ASSERT_EQ(ehci->messages.size(), 1u);
    }
    UINT8 message[56] = {}, data[4096] = {};
    UINT32 messageLength = 0, dataLength = 0;
    ASSERT_EQ(UsbReceivePacket(kKdPacketStateManipulate, message, sizeof message, &messageLength, data, sizeof data,
                               &dataLength),
              kKdReceiveOk)
        << ConsoleText();
    EXPECT_EQ(messageLength, 56u);
    ASSERT_EQ(dataLength, 3944u);
    EXPECT_EQ(Bytes(data, data + 3944), bytes);
    EXPECT_EQ(ehci->host.Controls(kKdPacketAcknowledge).size(), 1u);
    EXPECT_EQ(ConsoleText().find("[RECV]"), std::string::npos) << ConsoleText();
    EXPECT_FALSE(gUsbLink->needsRestart);
  }
}

// A host that connects after start-up: its acknowledgement of the breakpoint report shows it
// is there, so its requests are served rather than the target going on at once.
TEST_F(UsbTransportTest, AHostThatConnectsLateIsServed) {
  StartWithHost();
  ehci->host.acknowledge = false;
  EXPECT_EQ(BootDebuggerPrint("nobody"), 6u);
  ASSERT_TRUE(gBootDebugger.hostAbsent);

  // A host that connects now numbers its packets from the start.
  ehci->host.acknowledge = true;
  ehci->host.nextId = kKdInitialPacketId;
  Forget();
  ehci->host.QueueRequest(kKdGetVersion);
  DebugBreakInstruction();
  EXPECT_FALSE(gBootDebugger.hostAbsent);
  ASSERT_EQ(ehci->host.DataPackets(kKdPacketStateChange).size(), 1u);
  const auto replies = Replies();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].api, kKdGetVersion);
  // And prints reach it again.
  const char text[] = "back";
  EXPECT_EQ(DebugServiceCall(1, Addr(text), 4, 0, 0), kNtSuccess);
}

// A debug device that NAKs every IN token: a receive finds nothing after 100000 reads.
TEST_F(UsbTransportTest, ADeviceThatNaksEveryReadGivesNothing) {
  StartWithHost();
  ehci->nakEveryIn = true;
  const size_t before = ehci->inTokens;
  UINT8 message[56], data[16];
  UINT32 messageLength = 1, dataLength = 1;
  EXPECT_EQ(UsbReceivePacket(kKdPacketStateManipulate, message, sizeof message, &messageLength, data, sizeof data,
                             &dataLength),
            kKdReceiveTimeout);
  EXPECT_EQ(ehci->inTokens - before, 100000u);
  EXPECT_EQ(messageLength, 0u);
  // A poll for a break-in gives up at the first NAK.
  EXPECT_EQ(
      UsbReceivePacket(kKdPacketPollBreakIn, message, sizeof message, &messageLength, data, sizeof data, &dataLength),
      kKdReceiveTimeout);
  EXPECT_EQ(ehci->inTokens - before, 100001u);
}

// A host that stops acknowledging: prints give up after 20 attempts (a send has completed
// before) and mark the host absent.
TEST_F(UsbTransportTest, AHostThatStopsAnsweringMakesPrintsGiveUp) {
  StartWithHost();
  ehci->host.acknowledge = false;
  EXPECT_EQ(BootDebuggerPrint("lost"), 4u);
  EXPECT_EQ(ehci->host.DataPackets(kKdPacketDebugIo).size(), 20u);
  EXPECT_TRUE(gBootDebugger.hostAbsent);
  EXPECT_EQ(gBootDebugger.nextIdToSend, kKdInitialPacketId | kKdSyncPacketId);
}

// Single bulk reads against each fault of the device: what comes back, what is printed,
// and whether the link is brought back at once.
TEST_F(UsbTransportTest, BulkReadFaultsAreRetriedOrReported) {
  const struct {
    const char *name;
    std::function<void(SimEhciDebugPort &)> arrange;
    UINT32 result;
    const char *line;
    bool restarted;
  } cases[] = {
      {"two errors", [](SimEhciDebugPort &e) { e.inErrors = 2; }, kUsbOk, nullptr, false},
      {"three errors", [](SimEhciDebugPort &e) { e.inErrors = 3; }, kUsbError, "[READ] max retry 0x", false},
      {"one wrong toggle", [](SimEhciDebugPort &e) { e.inWrongToggles = 1; }, kUsbOk, ", attempt 1\r\n", false},
      {"three wrong toggles", [](SimEhciDebugPort &e) { e.inWrongToggles = 3; }, kUsbError, "[READ] max retry 0x",
       false},
      {"a stall", [](SimEhciDebugPort &e) { e.inStalls = 1; }, kUsbError, "[READ] STALL", false},
      {"a length the data registers cannot hold", [](SimEhciDebugPort &e) { e.inOversized = 1; }, kUsbError,
       "[READ] length 15", false},
      {"done never comes", [](SimEhciDebugPort &e) { e.undoneBulkTransactions = 1; }, kUsbError, "[READ] timeout",
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    StartWithHost();
    ehci->host.QueueRaw(Text("12345"));
    ehci->Release();
    c.arrange(*ehci);
    const int resets = ehci->portResets;
    const uint64_t start = NowNanoseconds();
    UINT8 chunk[8] = {};
    UINT32 length = 99;
    EXPECT_EQ(UsbBulkRead(*gUsbLink, chunk, &length), c.result);
    if (c.result == kUsbOk) {
      EXPECT_EQ(length, 5u);
      EXPECT_EQ(Bytes(chunk, chunk + 5), Text("12345"));
    } else {
      EXPECT_EQ(length, 0u);
    }
    if (c.line) EXPECT_NE(ConsoleText().find(c.line), std::string::npos) << ConsoleText();
    EXPECT_EQ(ehci->portResets > resets, c.restarted);
    if (c.restarted) EXPECT_GE(NowNanoseconds() - start, 50000000000ull) << "waited 50 seconds";
  }
}

// Bulk writes: NAKs and two errors are retried and the message arrives once; a failing
// closing chunk leaves a restart for the next message.
TEST_F(UsbTransportTest, BulkWriteFaultsAreRetriedOrRestartTheLink) {
  const struct {
    const char *name;
    std::function<void(SimEhciDebugPort &)> arrange;
    bool arrives;
    bool restartPending;
  } cases[] = {
      {"NAKs", [](SimEhciDebugPort &e) { e.outNaks = 50; }, true, false},
      {"two errors", [](SimEhciDebugPort &e) { e.outErrors = 2; }, true, false},
      {"three errors on the only chunk", [](SimEhciDebugPort &e) { e.outErrors = 3; }, false, true},
      {"a stall", [](SimEhciDebugPort &e) { e.outStalls = 1; }, false, true},
      {"done never comes", [](SimEhciDebugPort &e) { e.undoneBulkTransactions = 2; }, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    StartWithHost();
    c.arrange(*ehci);
    ehci->nakEveryIn = true;  // the reads between the writes find nothing
    const KdLinkPiece piece = {"short", 5};
    UsbWriteMessage(&piece, 1);
    EXPECT_EQ(ehci->messages.size(), c.arrives ? 1u : 0u);
    EXPECT_EQ(gUsbLink->needsRestart, c.restartPending);
    if (c.restartPending) {
      ClearConsole();
      ehci->undoneBulkTransactions = 0;
      UsbWriteMessage(&piece, 1);
      EXPECT_NE(ConsoleText().find("reinitialize device 00000001"), std::string::npos);
      ASSERT_EQ(ehci->messages.size(), 1u);
      EXPECT_EQ(ehci->messages[0], Text("short"));
    }
  }
}

// A controller that disappears: nothing hangs, the packets give up and the host is absent.
TEST_F(UsbTransportTest, AControllerThatDisappearsLeavesTheHostAbsent) {
  StartWithHost();
  ehci->gone = true;
  EXPECT_EQ(BootDebuggerPrint("gone"), 4u);
  EXPECT_TRUE(gBootDebugger.hostAbsent);
  EXPECT_TRUE(ehci->host.written.empty());
  EXPECT_TRUE(gUsbLink->needsRestart);
}

}  // namespace

namespace {

// A restart while the firmware runs the controller takes the debug port back and leaves
// the controller running; a halted one is run just for the port reset and halted again.
TEST_F(UsbTransportTest, ARestartKeepsTheControllerAsItFoundIt) {
  for (const bool running : {true, false}) {
    SCOPED_TRACE(running ? "running" : "halted");
    Renew();
    StartWithHost();
    if (running) RegisterWrite32(ehci->mmioBase + ehci->capLength, 0x00000031);
    const uint32_t command = ehci->usbCommand;
    const int resets = ehci->portResets;
    gUsbLink->needsRestart = true;
    const KdLinkPiece piece = {"again", 5};
    UsbWriteMessage(&piece, 1);
    EXPECT_NE(ConsoleText().find("reinitialize device 00000001"), std::string::npos);
    EXPECT_EQ(ehci->portResets, resets + 1);
    EXPECT_EQ(ehci->usbCommand, command);
    const uint32_t control = RegisterRead32(ehci->mmioBase + ehci->debugOffset);
    EXPECT_EQ(control & (1u << 30), 1u << 30) << "owned";
    ASSERT_EQ(ehci->messages.size(), 1u);
    EXPECT_EQ(ehci->messages[0], Text("again"));
  }
}

}  // namespace
