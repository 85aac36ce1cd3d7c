// The IEEE 1394 transport against an OHCI controller model and a host that finds the
// target through its configuration ROM.
#include "debugger/firewire/firewire_link.h"
#include "tests/debugger/transport_fixture.h"

using namespace simfw;

namespace {

// The IEEE 1212 CRC-16 (CCITT polynomial, initial 0) bit by bit over big-endian bytes: an
// independent oracle for the nibble-wise form.
uint16_t BitwiseCrc(const std::vector<uint32_t> &numbers) {
  uint16_t crc = 0;
  for (uint32_t n : numbers)
    for (int byte = 3; byte >= 0; --byte) {
      crc ^= static_cast<uint16_t>(((n >> (8 * byte)) & 0xFF) << 8);
      for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  return crc;
}

uint32_t Le(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

TEST_F(FirewireTransportTest, StartPublishesTheDebugBlockThroughTheConfigurationRom) {
  SimOhci1394 &o = Ohci();
  const LeakCheck leaks;
  ASSERT_EQ(BootDebuggerStart("/debug=1394 /channel=12"), EFI_SUCCESS);

  // The host found the information block through the ROM and took the announcement and
  // the image report, numbered from 0.
  ASSERT_NE(o.debugInfoAddress, 0u);
  const auto *area = gFirewireLink.area;
  EXPECT_EQ(o.debugInfoAddress, Addr(&area->info));
  EXPECT_LT(Addr(area), 0x1000000u);
  const auto prints = o.host.DataPackets(kKdPacketDebugIo);
  ASSERT_EQ(prints.size(), 1u);
  EXPECT_EQ(prints[0].header.id, 0u);
  EXPECT_EQ(std::string(prints[0].message.begin() + 16, prints[0].message.end()),
            "<?dml?><col fg=\"changed\">BD: Boot Debugger Initialized</col>\n");
  const auto changes = o.host.DataPackets(kKdPacketStateChange);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].header.id, 1u);
  EXPECT_FALSE(gBootDebugger.hostAbsent);

  // The information block.
  EXPECT_EQ(area->info.signature, 0xBABABABAu);
  EXPECT_EQ(area->info.one, 1);
  EXPECT_EQ(area->info.channel, 12u);
  EXPECT_EQ(area->info.sendBuffer, static_cast<uint64_t>(Addr(&area->send)));
  EXPECT_EQ(area->info.receiveBuffer, static_cast<uint64_t>(Addr(&area->receive)));

  // The ROM image: the bus information block as numbers, the root directory big-endian.
  const uint32_t *rom = area->configRom;
  EXPECT_EQ(rom[1], 0x31333934u);
  EXPECT_EQ(rom[2], (o.busOptions & ~0xC00000F8u) | 0x40000000u);
  EXPECT_EQ(rom[3], o.guidHi);
  EXPECT_EQ(rom[4], o.guidLo);
  EXPECT_EQ(rom[0], 0x04040000u | BitwiseCrc({rom[1], rom[2], rom[3], rom[4]}));
  const auto *bytes = reinterpret_cast<const uint8_t *>(rom);
  const uint32_t info = Addr(&area->info);
  EXPECT_EQ(Bytes(bytes + 24, bytes + 44), (Bytes{0x0C,
                                                  0x00,
                                                  0x83,
                                                  0xC0,
                                                  0x03,
                                                  0x00,
                                                  0x50,
                                                  0xF2,
                                                  0x1C,
                                                  0x00,
                                                  0x50,
                                                  0xF2,
                                                  0x1D,
                                                  0x00,
                                                  0x00,
                                                  0x02,
                                                  0x1E,
                                                  static_cast<uint8_t>(info >> 16),
                                                  static_cast<uint8_t>(info >> 8),
                                                  static_cast<uint8_t>(info)}));
  std::vector<uint32_t> directory;
  for (int w = 6; w <= 10; ++w) directory.push_back(Le(bytes + 4 * w));
  const uint16_t directoryCrc = BitwiseCrc(directory);
  EXPECT_EQ(Bytes(bytes + 20, bytes + 24),
            (Bytes{0x00, 0x05, static_cast<uint8_t>(directoryCrc >> 8), static_cast<uint8_t>(directoryCrc)}));

  // The controller: ROM registers, the map, the filters, link and node settings.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(o.romRegisters[i], rom[i]) << i;
  EXPECT_EQ(o.configRomMap, Addr(rom));
  for (uint32_t f : o.filters) EXPECT_EQ(f, 0xFFFFFFFFu);
  EXPECT_EQ(o.linkControl, 0x00300000u);
  EXPECT_EQ(o.nodeId, 0xFFC0u);
  EXPECT_EQ(o.hcControl & 0x000E0000u, 0x000E0000u) << "link enable, posted writes, link power";
  EXPECT_EQ(o.softResets, 1);
  EXPECT_EQ(o.busResets, 1);
  EXPECT_GE(Processor().delayUnits, 1000u + 2000u + 20u);

  // The firmware's drivers let go of the controller; the probed protocol is reported.
  ASSERT_EQ(DisconnectControllerCalls().size(), 1u);
  EXPECT_EQ(DisconnectControllerCalls()[0], o.pci->handle);
  EXPECT_EQ(Count(ConsoleText(), "handle protocol 80000003, 00000000"), 2u) << ConsoleText();

  BootDebuggerStop();
  EXPECT_EQ(gFirewireLink.area, nullptr);
  leaks.ExpectBalanced("by a started and stopped transport");
}

// Once stopped, no node may reach memory through the controller and no register names the
// debug area that was given back; the link stays up.
TEST_F(FirewireTransportTest, StopClosesTheFiltersAndTakesTheRomOffTheArea) {
  StartWithHost();
  const uint32_t areaStart = Addr(gFirewireLink.area);
  const uint32_t areaEnd = areaStart + 3 * 4096;
  const int busResets = ohci->busResets;
  const size_t written = ohci->host.written.size();
  BootDebuggerStop();
  ASSERT_GT(ohci->host.written.size(), written) << "the unload report still went out";

  EXPECT_EQ(ohci->filters[2], 0u) << "physical requests, high nodes";
  EXPECT_EQ(ohci->filters[3], 0u) << "physical requests, low nodes";
  EXPECT_EQ(ohci->filters[0], 0u);
  EXPECT_EQ(ohci->filters[1], 0u);
  const uint32_t registers[] = {ohci->configRomMap,    ohci->romRegisters[0], ohci->romRegisters[1],
                                ohci->romRegisters[2], ohci->romRegisters[3], ohci->romRegisters[4]};
  for (uint32_t r : registers) EXPECT_FALSE(r >= areaStart && r < areaEnd) << std::hex << r;
  EXPECT_EQ(ohci->configRomMap, 0u);
  EXPECT_EQ(ohci->romRegisters[0], 0u) << "no ROM header for a node to read";
  EXPECT_EQ(ohci->busResets, busResets + 1) << "the controller takes the new ROM registers";
  EXPECT_EQ(ohci->hcControl & 0x000A0000u, 0x000A0000u) << "link enable and link power stay";

  // A host looking for the target now finds nothing to reach.
  ohci->debugInfoAddress = 0;
  RegisterRead32(ohci->mmioBase + 0x050);
  EXPECT_EQ(ohci->debugInfoAddress, 0u);
}

TEST_F(FirewireTransportTest, ChannelsFrom256OnArePublishedAsZero) {
  for (const auto &[options, channel] : std::vector<std::pair<const char *, uint32_t>>{
           {"/debug=1394 /channel=255", 255}, {"/debug=1394 /channel=300", 0}, {"/channel=7 /debug=1394", 7}}) {
    SCOPED_TRACE(options);
    Renew();
    StartWithHost(options);
    EXPECT_EQ(gFirewireLink.area->info.channel, channel);
  }
}

TEST_F(FirewireTransportTest, StartFailuresGiveTheirStatusAndReleaseEverything) {
  struct Case {
    const char *name;
    const char *options;
    std::function<void(FirewireTransportTest &)> arrange;
    EFI_STATUS status;
  };
  const char *kOptions = "/debug=1394 /channel=1";
  const Case cases[] = {
      {"no channel", "/debug=1394", [](FirewireTransportTest &t) { t.Ohci(); }, EFI_INVALID_PARAMETER},
      {"no OHCI controller", kOptions, [](FirewireTransportTest &) {}, EFI_NOT_FOUND},
      {"BAR 0 too small", kOptions, [](FirewireTransportTest &t) { t.Ohci().pci->barLength = 2047; }, EFI_NOT_FOUND},
      {"BAR 0 is I/O", kOptions, [](FirewireTransportTest &t) { t.Ohci().pci->barResourceType = 1; }, EFI_NOT_FOUND},
      {"BAR 0 above 4 GB", kOptions, [](FirewireTransportTest &t) { t.Ohci().pci->barBase = 0x100000000ULL; },
       EFI_NOT_FOUND},
      {"no memory below 1 MB", kOptions,
       [](FirewireTransportTest &t) {
         t.Ohci();
         FailAllocationsAfter(2);  // the handle list and the BAR descriptor
       },
       EFI_OUT_OF_RESOURCES},
      {"wrong OHCI version", kOptions, [](FirewireTransportTest &t) { t.Ohci().version = 0x00020000; },
       EFI_DEVICE_ERROR},
      {"soft reset stuck", kOptions, [](FirewireTransportTest &t) { t.Ohci().resetSticks = true; }, EFI_DEVICE_ERROR},
      {"PHY not answering", kOptions, [](FirewireTransportTest &t) { t.Ohci().phyNeverAnswers = true; },
       EFI_DEVICE_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Renew();
    c.arrange(*this);
    ExpectStartFailsCleanly(c.options, c.status);
    EXPECT_EQ(gFirewireLink.area, nullptr);
  }
}

TEST_F(FirewireTransportTest, RequestsAndRepliesTravelThroughTheBuffers) {
  StartWithHost();
  const Bytes original(memory, memory + 3944);
  ohci->host.QueueRequest(kKdReadVirtualMemory, MemoryRequest(Addr(memory), 3944));
  ohci->host.QueueRequest(kKdGetVersion);
  DebugBreakInstruction();
  const auto replies = Replies();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].status, kNtSuccess);
  EXPECT_EQ(replies[0].data, original);
  EXPECT_EQ(replies[1].api, kKdGetVersion);
  // Ids only grow: the state change, then the two replies.
  const auto &written = ohci->host.written;
  ASSERT_EQ(written.size(), 3u);
  for (size_t i = 1; i < written.size(); ++i) EXPECT_EQ(written[i].header.id, written[0].header.id + i);
}

// The next poll after a bus reset clears the event and opens the filters again; after a
// controller reset that lost the ROM map it brings everything back.
TEST_F(FirewireTransportTest, ThePollRepairsWhatResetsUndid) {
  StartWithHost();
  SimOhci1394 &o = *ohci;
  UINT32 length = 0;
  o.BusReset();
  EXPECT_EQ(FirewireReceivePacket(kKdPacketPollBreakIn, nullptr, 0, &length, nullptr, 0, &length), kKdReceiveTimeout);
  EXPECT_EQ(o.intEvent & (1u << 17), 0u);
  for (uint32_t f : o.filters) EXPECT_EQ(f, 0xFFFFFFFFu);

  const int softResets = o.softResets;
  o.ControllerReset();
  EXPECT_EQ(FirewireReceivePacket(kKdPacketPollBreakIn, nullptr, 0, &length, nullptr, 0, &length), kKdReceiveTimeout);
  EXPECT_EQ(o.softResets, softResets + 1);
  EXPECT_EQ(o.configRomMap, Addr(gFirewireLink.area->configRom));
  for (uint32_t f : o.filters) EXPECT_EQ(f, 0xFFFFFFFFu);
  // And the host reaches the target again.
  EXPECT_EQ(BootDebuggerPrint("back"), 4u);
  EXPECT_EQ(o.host.DataPackets(kKdPacketDebugIo).size(), 1u);
}

// What the host places is outside input: a packet shorter than a header is dropped (a
// break-in when it begins with "b"); one of the wrong type or with a bad checksum, or
// whose byte count is more than arrived, is answered with a resend request.
TEST_F(FirewireTransportTest, MalformedPacketsAreDroppedOrAnsweredWithAResend) {
  StartWithHost();
  KdHost &host = ohci->host;
  UINT8 message[sizeof(KdManipulateState)];
  UINT8 data[64];
  UINT32 messageLength = 0, dataLength = 0;
  auto receive = [&] {
    return FirewireReceivePacket(kKdPacketStateManipulate, message, sizeof message, &messageLength, data, sizeof data,
                                 &dataLength);
  };

  host.QueueRaw(Bytes(12, 'x'));
  EXPECT_EQ(receive(), kKdReceiveResend);
  EXPECT_FALSE(gBootDebugger.breakInPending);
  Bytes shortBreak(12, 0);
  shortBreak[0] = kKdBreakInByte;
  host.QueueRaw(shortBreak);
  EXPECT_EQ(receive(), kKdReceiveResend);
  EXPECT_TRUE(gBootDebugger.breakInPending);

  host.QueueData(kKdPacketDebugIo, Bytes(sizeof(KdManipulateState), 1));  // the wrong type
  Bytes bad = Bytes(sizeof(KdManipulateState), 2);
  host.QueueData(kKdPacketStateManipulate, bad);
  host.inbound.back()[12] ^= 1;  // a checksum off by one
  host.QueueData(kKdPacketStateManipulate, Bytes(sizeof(KdManipulateState), 3), Bytes(8, 4));
  host.inbound.back().resize(host.inbound.back().size() - 4);  // the byte count claims 4 more
  host.QueueData(kKdPacketStateManipulate, Bytes(sizeof(KdManipulateState), 5), Bytes(3, 6));
  host.written.clear();
  EXPECT_EQ(receive(), kKdReceiveOk);
  EXPECT_EQ(messageLength, sizeof(KdManipulateState));
  EXPECT_EQ(dataLength, 3u);
  EXPECT_EQ(message[0], 5);
  EXPECT_EQ(Bytes(data, data + 3), (Bytes{6, 6, 6}));
  const auto resends = host.Controls(kKdPacketResend);
  EXPECT_EQ(resends.size(), 3u);

  // A resend request of the host ends the receive.
  host.QueueControl(kKdPacketResend, 0);
  EXPECT_EQ(receive(), kKdReceiveResend);
}

TEST_F(FirewireTransportTest, ABreakInIsSeenByThePoll) {
  StartWithHost();
  ohci->host.QueueBreakIn();
  const char text[] = "hello";
  EXPECT_EQ(DebugServiceCall(1, Addr(text), 5, 0, 0), kNtBreakpoint);
  EXPECT_EQ(gFirewireLink.area->receive.status, 0u) << "released";
}

}  // namespace

namespace {

// Without a host taking packets a print gives up after its retries (20 once a send has
// completed) and marks the host absent; the next prints fail at once.
TEST_F(FirewireTransportTest, AHostThatNeverTakesPacketsMakesPrintsGiveUp) {
  StartWithHost();
  ohci->hostPresent = false;
  ohci->idlePollLimit = SIZE_MAX;
  const size_t polls = ohci->controlReads;
  EXPECT_EQ(BootDebuggerPrint("lost"), 4u);
  // 20 rounds of 512000 polls, then the print's poll for a break-in.
  EXPECT_EQ(ohci->controlReads - polls, 20u * 512000u + 1u);
  EXPECT_TRUE(gBootDebugger.hostAbsent);
  EXPECT_EQ(gFirewireLink.area->send.status, 0u) << "the packet was withdrawn";
  EXPECT_TRUE(ohci->host.written.empty());
  const char text[] = "late";
  EXPECT_EQ(DebugServiceCall(1, Addr(text), 4, 0, 0), kNtDebuggerInactive);
}

}  // namespace
