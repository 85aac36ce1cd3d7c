// The KD packet protocol over a link: framing, checksums, acknowledgements, resends, resets
// and what a bad packet is answered with. The link is the USB debug cable's, whose device
// hands the target what the host queued once the test releases it (Receive) or the target
// finished a data packet.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "debugger/kd_link.h"
#include "tests/simfw/sim_ehci_debug_port.h"
#include "tests/support/sim_test.h"

using namespace simfw;

namespace {

// Runs the target's USB transport against a simulated cable. A test queues packets on `host`,
// drives the target with Receive or `transport->send`, then checks three things: what the target
// wrote back (`host->written`), the packet ids and flags in the global `gBootDebugger`, and the
// console trace. The ids carry over from one packet to the next, so the order of calls within a
// test matters.
class KdLinkTest : public SimTest {
 protected:
  // Table-driven tests call this again after Reset() to give a case its own device and ids. It
  // therefore reassigns the pointers, and any copy of `usb` or `host` taken earlier is stale
  // afterwards.
  void SetUp() override {
    SimTest::SetUp();
    usb = &InstallEhciDebugPort();
    host = &usb->host;
    host->continueWhenIdle = false;
    transport = BootDebuggerTransportFor(kTransportUsb);
    ASSERT_EQ(transport->start("/debug=usb /targetname=t"), EFI_SUCCESS);
    // Numbering starts afresh after the start: the first packet sent carries 0x80800800 and the
    // first one accepted must carry 0x80800000.
    KdResetPacketIds();
  }
  void TearDown() override { transport->stop(); }
  UINT32 Receive(UINT16 type = kKdPacketStateManipulate) {
    usb->Release();
    // Cleared so that a refused packet cannot appear to have delivered the lengths of an earlier
    // one.
    messageLength = dataLength = 0;
    return transport->receive(type, message, sizeof message, &messageLength, data, sizeof data, &dataLength);
  }
  // Builds a zeroed request with only the api number set, little-endian in the first four bytes.
  // The message is 56 bytes long, the 00000038 in the size traces below.
  Bytes Request(uint32_t api) {
    Bytes m(sizeof(KdManipulateState), 0);
    PutLe(m, 0, api, 4);
    return m;
  }
  SimEhciDebugPort *usb = nullptr;
  KdHost *host = nullptr;  // usb's
  const KdTransport *transport = nullptr;
  UINT8 message[sizeof(KdManipulateState)] = {};
  UINT8 data[4096] = {};
  UINT32 messageLength = 0, dataLength = 0;
};

TEST(KdPacket, ChecksumIsTheByteSumOfMessageAndData) {
  const UINT8 message[] = {0xFF, 0x01, 0x80};
  const UINT8 data[] = {0xFE, 0x02};
  // The sum is 255 + 1 + 128 + 254 + 2 = 640, more than a byte holds, so a checksum cut to 8 bits
  // would fail here.
  EXPECT_EQ(KdChecksum(message, 3, data, 2), 0xFFu + 1 + 0x80 + 0xFE + 2);
  EXPECT_EQ(KdChecksum(message, 3, nullptr, 0), 0xFFu + 1 + 0x80);
  const KdPacketHeader h = KdDataHeader(kKdPacketDebugIo, 0x80800001, message, 3, data, 2);
  EXPECT_EQ(h.leader, kKdDataLeader);
  EXPECT_EQ(h.type, kKdPacketDebugIo);
  EXPECT_EQ(h.byteCount, 5);
  EXPECT_EQ(h.id, 0x80800001u);
  EXPECT_EQ(h.checksum, KdChecksum(message, 3, data, 2));
  const KdPacketHeader c = KdControlHeader(kKdPacketResend, 0);
  EXPECT_EQ(c.leader, kKdControlLeader);
  EXPECT_EQ(c.byteCount, 0);
  EXPECT_EQ(c.checksum, 0u);
  UINT8 raw[16];
  std::memcpy(raw, &h, sizeof raw);
  // Pins the layout on the wire: four leader bytes of '0', then type 3 and byte count 5 as
  // little-endian 16-bit values. The spoiled packets below rely on these offsets: type at 4, count
  // at 6, id at 8, checksum at 12.
  EXPECT_EQ(Bytes(raw, raw + 8), (Bytes{'0', '0', '0', '0', 3, 0, 5, 0}));
}

// The checksum sums a word at a time; whatever the length, the start's alignment and the
// bytes (all 0xFF fill the sum's lanes fastest), it is the plain byte sum.
TEST(KdPacket, ChecksumMatchesAPlainByteSumForEveryLengthAndAlignment) {
  // The 8 spare bytes leave room for the start offset: at most 3 + 4096 = 4099 of 4104 bytes are
  // read.
  std::vector<UINT8> ones(4096 + 8, 0xFF), mixed(4096 + 8);
  uint32_t seed = 12345;
  // A linear congruential generator with a fixed seed, so a failure repeats with the same bytes.
  // The byte comes from bit 16 upwards because the low bits of such a generator repeat after a
  // short period.
  for (UINT8 &b : mixed) b = static_cast<UINT8>((seed = seed * 1103515245 + 12345) >> 16);
  const auto plain = [](const UINT8 *p, UINT32 n) {
    UINT32 sum = 0;
    for (UINT32 i = 0; i < n; ++i) sum += p[i];
    return sum;
  };
  // The lengths sit on and beside multiples of 4 and 512, so a sum by words is also left with 1, 2
  // or 3 tail bytes.
  const UINT32 lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 511, 512, 513, 515, 516, 1023, 1024, 1029, 2048, 4016, 4096};
  for (const std::vector<UINT8> *bytes : {&ones, &mixed})
    for (UINT32 length : lengths)
      for (UINT32 offset = 0; offset < 4; ++offset) {
        const UINT8 *p = bytes->data() + offset;
        EXPECT_EQ(KdChecksum(p, length, nullptr, 0), plain(p, length)) << length << " at +" << offset;
        // Cut into message and data at an odd point, the sum of both parts.
        const UINT32 cut = length / 3;
        // The second part usually starts off a word boundary: length 5 is cut into 1 and 4 bytes,
        // 4096 into 1365 and 2731. Lengths below 3 give an empty message part.
        EXPECT_EQ(KdChecksum(p, cut, p + cut, length - cut), plain(p, length)) << length << " at +" << offset;
      }
}

TEST_F(KdLinkTest, AcceptedPacketIsAcknowledgedAndDeliveredWhole) {
  const Bytes extra = {1, 2, 3, 4, 5};
  // The payload is one run of 56 + 5 bytes; the receiver splits it by the size of the message
  // buffer and puts the rest into `data`.
  host->QueueData(kKdPacketStateManipulate, Request(kKdGetVersion), extra, kKdInitialPacketId);
  ASSERT_EQ(Receive(), kKdReceiveOk);
  EXPECT_EQ(messageLength, sizeof(KdManipulateState));
  EXPECT_EQ(dataLength, 5u);
  EXPECT_EQ(Bytes(data, data + 5), extra);
  const auto acks = host->Controls(kKdPacketAcknowledge);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].header.id, kKdInitialPacketId);
  // Acceptance flips bit 0 of the expected id, which is how a repeat is told from a new packet.
  EXPECT_EQ(gBootDebugger.idExpected, kKdInitialPacketId | 1);

  // The next packet must carry the other id; the old one again is only acknowledged.
  host->QueueData(kKdPacketStateManipulate, Request(kKdGetVersion), {}, kKdInitialPacketId);
  // A repeat means the host may have missed the first acknowledgement. It is acknowledged again so
  // that the host can move on, but not delivered, or the request would be carried out twice.
  EXPECT_EQ(Receive(), kKdReceiveTimeout);
  EXPECT_EQ(host->Controls(kKdPacketAcknowledge).size(), 2u);
  EXPECT_NE(ConsoleText().find("[RECV] not expected id 80800000 80800001"), std::string::npos);
}

// One way to spoil a well-formed packet and the reaction it must cause. `spoil` gets its own copy
// of the bytes, and `line` need only occur somewhere in the console text.
struct BadPacket {
  const char *name;
  std::function<Bytes(const Bytes &good)> spoil;
  uint16_t answer;  // the control packet the target sends back
  uint32_t answerId;
  const char *line;
};

TEST_F(KdLinkTest, BadPacketsAreAnsweredAndNotDelivered) {
  const BadPacket cases[] = {
      {"checksum off by one",
       [](Bytes b) {
         // Offset 12 is the low byte of the checksum; the payload stays intact.
         b[12] += 1;
         return b;
       },
       kKdPacketResend, 0, "[RECV] invalid checksum"},
      {"byte count above 4000",
       [](Bytes b) {
         // 4001 (0xfa1) is one above the largest count accepted. The trace gives the count, then
         // the message size.
         PutLe(b, 6, 4001, 2);
         return b;
       },
       kKdPacketResend, 0, "[RECV] invalid size 00000fa1 00000038"},
      {"byte count below the message",
       [](Bytes b) {
         // 55 is one byte short of the 56-byte message. The packet is cut to match, so the count
         // agrees with what arrived and only the minimum is violated.
         PutLe(b, 6, 55, 2);
         b.resize(16 + 55);
         return b;
       },
       kKdPacketResend, 0, "[RECV] invalid size 00000037 00000038"},
      {"byte count beyond what arrived",
       [](Bytes b) {
         // The whole packet is 16 + 56 + 8 = 80 bytes. Now 77 arrive, while the count still
         // promises 64 after the header and only 61 are there.
         b.resize(b.size() - 3);
         return b;
       },
       kKdPacketResend, 0, "[RECV] invalid size"},
      {"wrong type",
       [](Bytes b) {
         // The checksum covers message and data only, so it still holds after a header change.
         // This packet is acknowledged under its own id, since a resend would only bring the same
         // unwanted type again. In the trace the awaited type 2 comes first, then the type that
         // arrived, 3.
         PutLe(b, 4, kKdPacketDebugIo, 2);
         return b;
       },
       kKdPacketAcknowledge, kKdInitialPacketId, "[RECV] not expected type 00000002 00000003"},
      {"id outside the two",
       [](Bytes b) {
         // Only 0x80800000 and 0x80800001 are in use, so this id marks neither a new packet nor a
         // repeat.
         PutLe(b, 8, 0x80800002, 4);
         return b;
       },
       kKdPacketResend, 0, "[RECV] invalid id 80800002"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh device for each case: the checks below expect exactly one packet written and an
    // untouched expected id.
    Reset();
    SetUp();
    // A second host, not attached to the device, used only to build a packet with a correct header
    // and checksum for spoiling.
    KdHost scratch;
    scratch.QueueData(kKdPacketStateManipulate, Request(kKdGetVersion), Bytes(8, 0x11), kKdInitialPacketId);
    host->QueueRaw(c.spoil(scratch.inbound.front()));
    // Refusing a packet does not end the receive. It goes on waiting and times out because nothing
    // else is queued.
    EXPECT_EQ(Receive(), kKdReceiveTimeout);
    ASSERT_EQ(host->written.size(), 1u);
    EXPECT_TRUE(host->written[0].IsControl());
    EXPECT_EQ(host->written[0].header.type, c.answer);
    EXPECT_EQ(host->written[0].header.id, c.answerId);
    // The expected id must not move, or the good copy sent later would be taken for a repeat.
    EXPECT_EQ(gBootDebugger.idExpected, kKdInitialPacketId);
    EXPECT_NE(ConsoleText().find(c.line), std::string::npos) << ConsoleText();
  }
}

// Nine bytes meet an eight-byte buffer: the packet is refused whole, not cut to fit, and no data
// length is reported.
TEST_F(KdLinkTest, DataLongerThanTheBufferIsRefused) {
  UINT8 small[8];
  host->QueueData(kKdPacketStateManipulate, Request(kKdWriteVirtualMemory), Bytes(9, 0x22), kKdInitialPacketId);
  // Receive always offers the large `data` buffer, so this test releases the device and calls the
  // transport itself.
  usb->Release();
  EXPECT_EQ(transport->receive(kKdPacketStateManipulate, message, sizeof message, &messageLength, small, sizeof small,
                               &dataLength),
            kKdReceiveTimeout);
  ASSERT_EQ(host->Controls(kKdPacketResend).size(), 1u);
  EXPECT_EQ(dataLength, 0u);
}

TEST_F(KdLinkTest, ControlPacketsFromTheHost) {
  host->QueueControl(kKdPacketResend, 0);
  EXPECT_EQ(Receive(), kKdReceiveResend);
  EXPECT_NE(ConsoleText().find("[RECV] control resend"), std::string::npos);

  // Both ids are moved off their starting values first, otherwise the checks would pass even if
  // the reset changed nothing.
  gBootDebugger.nextIdToSend = 0x80800801;
  gBootDebugger.idExpected = 0x80800001;
  host->QueueControl(kKdPacketReset, 0);
  // A reset ends the receive like a resend request does, since whatever the target sent last has
  // to go out again under the new numbering.
  EXPECT_EQ(Receive(), kKdReceiveResend);
  EXPECT_EQ(gBootDebugger.nextIdToSend, kKdInitialPacketId);
  EXPECT_EQ(gBootDebugger.idExpected, kKdInitialPacketId);
  const auto resets = host->Controls(kKdPacketReset);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].header.id, 0u);

  // A stray acknowledgement and an unknown control type are skipped.
  host->QueueControl(kKdPacketAcknowledge, 0x80800001);
  host->QueueControl(9, 7);
  // One receive reads past both packets and times out only when the queue is empty.
  EXPECT_EQ(Receive(), kKdReceiveTimeout);
  EXPECT_NE(ConsoleText().find("[RECV] control ack 80800001, next to send 80800000, wait 00000002"), std::string::npos);
  EXPECT_NE(ConsoleText().find("[RECV] control unknown 00000009 00000007 00000000"), std::string::npos);
}

TEST_F(KdLinkTest, ShortMessageStartingWithBreakInMarksItPending) {
  host->QueueBreakIn();
  EXPECT_EQ(Receive(), kKdReceiveResend);
  EXPECT_TRUE(gBootDebugger.breakInPending);
  host->QueueRaw(Bytes{1, 2, 3});
  // Cleared by hand so that the last check shows that three bytes not starting with the break-in
  // byte leave the flag alone. The returned status is the same in both cases.
  gBootDebugger.breakInPending = false;
  EXPECT_EQ(Receive(), kKdReceiveResend);
  EXPECT_FALSE(gBootDebugger.breakInPending);
  EXPECT_NE(ConsoleText().find("[RECV] resend"), std::string::npos);
}

// Silence proves nothing about the host, so an empty poll leaves the flag set. A break-in makes
// the poll return Ok, where an ordinary receive returns Resend for the same packet.
TEST_F(KdLinkTest, PollForBreakInClearsHostAbsent) {
  gBootDebugger.hostAbsent = true;
  EXPECT_EQ(Receive(kKdPacketPollBreakIn), kKdReceiveTimeout);
  EXPECT_TRUE(gBootDebugger.hostAbsent);
  host->QueueBreakIn();
  EXPECT_EQ(Receive(kKdPacketPollBreakIn), kKdReceiveOk);
  EXPECT_FALSE(gBootDebugger.hostAbsent);
}

TEST_F(KdLinkTest, SendWaitsForTheAcknowledgementAndTogglesIds) {
  const KdDebugIo io = {kKdPrintString, 0, 0, 2, 0};
  transport->send(kKdPacketDebugIo, &io, sizeof io, "hi", 2);
  ASSERT_EQ(host->written.size(), 1u);
  // Refers into `host->written`, which the next send appends to, so it is used only before that
  // send.
  const auto &p = host->written[0];
  // The first id is 0x80800000 with the synchronisation bit 0x800 added. That bit does not come
  // back after the acknowledgement: the ids then alternate between 0x80800001 and 0x80800000.
  EXPECT_EQ(p.header.id, 0x80800800u);
  EXPECT_EQ(p.header.byteCount, sizeof io + 2);
  EXPECT_EQ(p.header.checksum, KdChecksum(&io, sizeof io, "hi", 2));
  EXPECT_EQ(Bytes(p.message.end() - 2, p.message.end()), (Bytes{'h', 'i'}));
  // Acknowledged: bit 0 flips, the synchronisation bit goes, the retry limit grows.
  EXPECT_EQ(gBootDebugger.nextIdToSend, 0x80800001u);
  EXPECT_EQ(gBootDebugger.retryLimit, kRetryLimit);
  transport->send(kKdPacketDebugIo, &io, sizeof io, "hi", 2);
  EXPECT_EQ(host->written.back().header.id, 0x80800001u);
  EXPECT_EQ(gBootDebugger.nextIdToSend, 0x80800000u);
}

TEST_F(KdLinkTest, HostAnsweringInsteadOfAcknowledgingCountsAsDelivery) {
  host->acknowledge = false;
  // Queued before the send, but handed over only once the state change has gone out, in the place
  // where the acknowledgement would come.
  host->QueueData(kKdPacketStateManipulate, Request(kKdContinue), {}, kKdInitialPacketId);
  KdStateChange change = {};
  change.newState = kKdStateException;
  transport->send(kKdPacketStateChange, &change, sizeof change, nullptr, 0);
  // The send takes the request as proof that the host got the state change. It cannot deliver the
  // request to a caller, so it asks for it again.
  EXPECT_EQ(host->Controls(kKdPacketResend).size(), 1u);
  EXPECT_EQ(gBootDebugger.nextIdToSend, 0x80800001u);
  // The host's packet was not taken: it must come again.
  EXPECT_EQ(gBootDebugger.idExpected, kKdInitialPacketId);
}

// A host that restarts while the target waits for an acknowledgement sends RESET and from
// then on acknowledges only the id it now expects, 0x80800000.
TEST_F(KdLinkTest, AfterAResetThePacketIsSentAgainUnderTheNewId) {
  const KdDebugIo io = {kKdPrintString, 0, 0, 1, 0};
  gBootDebugger.hostAbsent = false;
  // An ordinary acknowledged send first, so that the second packet starts from 0x80800001 and the
  // reset visibly changes its id.
  transport->send(kKdPacketDebugIo, &io, sizeof io, "a", 1);
  ASSERT_EQ(gBootDebugger.nextIdToSend, 0x80800001u);

  // Automatic acknowledgement would confirm the packet under its old id before the reset had any
  // effect.
  host->acknowledge = false;
  host->QueueControl(kKdPacketReset, 0);
  // The device hands both over once the target's packet is through.
  host->QueueControl(kKdPacketAcknowledge, 0x80800000);
  host->written.clear();
  transport->send(kKdPacketDebugIo, &io, sizeof io, "b", 1);
  const auto sent = host->DataPackets(kKdPacketDebugIo);
  // "b" goes out as 0x80800001, the reset sets the next id to 0x80800000, and "b" goes out again
  // under that id, which the queued acknowledgement matches. The next id is then 0x80800001 once
  // more.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header.id, 0x80800001u);
  EXPECT_EQ(sent[1].header.id, 0x80800000u);
  EXPECT_EQ(sent[1].header.checksum, KdChecksum(&io, sizeof io, "b", 1));
  ASSERT_EQ(host->Controls(kKdPacketReset).size(), 1u);
  // Acknowledged: not given up, and numbering goes on from the reset.
  EXPECT_FALSE(gBootDebugger.hostAbsent);
  EXPECT_EQ(gBootDebugger.nextIdToSend, 0x80800001u);
  EXPECT_EQ(gBootDebugger.idExpected, kKdInitialPacketId);
}

// Any packet that shows the host is there ends "host absent", not only a break-in.
TEST_F(KdLinkTest, AValidPacketFromTheHostClearsHostAbsent) {
  // `clears` is true for well-formed packets, even one of a type nobody waits for. The noise is
  // longer than a 16-byte header, so it is not handled as a short packet, but it does not begin
  // with the data leader.
  const struct {
    const char *name;
    std::function<void(KdHost &)> queue;
    UINT16 wanted;
    bool clears;
  } cases[] = {
      {"request", [this](KdHost &h) { h.QueueData(kKdPacketStateManipulate, Request(kKdGetVersion)); },
       kKdPacketStateManipulate, true},
      {"request of another type",
       [this](KdHost &h) { h.QueueData(kKdPacketDebugIo, Request(kKdGetVersion), {}, kKdInitialPacketId); },
       kKdPacketStateManipulate, true},
      {"resend", [](KdHost &h) { h.QueueControl(kKdPacketResend, 0); }, kKdPacketStateManipulate, true},
      {"reset", [](KdHost &h) { h.QueueControl(kKdPacketReset, 0); }, kKdPacketStateManipulate, true},
      {"acknowledgement", [](KdHost &h) { h.QueueControl(kKdPacketAcknowledge, 0x80800000); }, kKdPacketStateManipulate,
       true},
      {"bad checksum",
       [this](KdHost &h) {
         KdHost scratch;
         scratch.QueueData(kKdPacketStateManipulate, Request(kKdGetVersion), {}, kKdInitialPacketId);
         Bytes b = scratch.inbound.front();
         b[12] ^= 1;
         h.QueueRaw(b);
       },
       kKdPacketStateManipulate, false},
      {"noise", [](KdHost &h) { h.QueueRaw(Bytes(20, 0x41)); }, kKdPacketStateManipulate, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    SetUp();
    // Set after SetUp, which starts the transport anew; the flag must be true beforehand for a
    // case to show that it was cleared.
    gBootDebugger.hostAbsent = true;
    c.queue(*host);
    // The status is ignored because it differs between the cases; only the flag matters here.
    Receive(c.wanted);
    EXPECT_EQ(gBootDebugger.hostAbsent, !c.clears);
  }
}

TEST_F(KdLinkTest, PrintsGiveUpAfterFiveAttemptsThenTwentyOnceASendCompleted) {
  const KdDebugIo io = {kKdPrintString, 0, 0, 1, 0};
  host->acknowledge = false;
  gBootDebugger.hostAbsent = false;
  transport->send(kKdPacketDebugIo, &io, sizeof io, "x", 1);
  EXPECT_EQ(host->DataPackets(kKdPacketDebugIo).size(), 5u);
  EXPECT_TRUE(gBootDebugger.hostAbsent);
  // Giving up leaves the id as it was, synchronisation bit included, because nothing was confirmed
  // as delivered.
  EXPECT_EQ(gBootDebugger.nextIdToSend, 0x80800800u);
  EXPECT_EQ(gBootDebugger.idExpected, kKdInitialPacketId);

  host->acknowledge = true;
  // One acknowledged send raises the retry limit from 5 to 20. The list is then cleared so that
  // only the attempts of the last print are counted.
  transport->send(kKdPacketDebugIo, &io, sizeof io, "x", 1);
  host->acknowledge = false;
  host->written.clear();
  transport->send(kKdPacketDebugIo, &io, sizeof io, "x", 1);
  EXPECT_EQ(host->DataPackets(kKdPacketDebugIo).size(), 20u);
}

// Each attempt waits out the cable's whole receive timeout, so the host leaves after 25:
// well past both retry limits (5, and 20 once a send completed) after which a print gives up.
TEST_F(KdLinkTest, ExceptionReportsAreRetriedWithoutEnd) {
  host->acknowledge = false;
  // The simulated host throws at this limit. That is the only way out of the send here, as it
  // would otherwise retry for ever and the test would not end.
  host->writeLimit = 25;
  KdStateChange change = {};
  change.newState = kKdStateException;
  EXPECT_THROW(transport->send(kKdPacketStateChange, &change, sizeof change, nullptr, 0), std::runtime_error);
  EXPECT_EQ(host->DataPackets(kKdPacketStateChange).size(), 25u);
}

}  // namespace
