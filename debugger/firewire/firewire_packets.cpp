// KD packets through the two shared buffers: the target fills its send buffer and raises
// the status word; the host does the same in the receive buffer. Whoever sees the status
// 0x103 owns the buffer until it writes the status back.
#include "debugger/firewire/firewire_link.h"
#include "debugger/firewire/firewire_transport.h"
#include "debugger/kd_link.h"
#include "debugger/x86/hardware_access.h"
#include "firmware/text.h"

namespace {

constexpr UINT32 kPolls = 512000;
constexpr UINT32 kHeaderSize = sizeof(KdPacketHeader);

// The status words are written by the host behind the compiler's back.
UINT32 Status(const UINT32 *word) { return RegisterRead32(reinterpret_cast<UINTN>(word)); }
void SetStatus(UINT32 *word, UINT32 value) { RegisterWrite32(reinterpret_cast<UINTN>(word), value); }

UINT32 Minimum(UINT32 a, UINT32 b) { return a < b ? a : b; }

// The kinds whose wait a host's answer also ends once the retries ran out.
bool AnswerEndsTheWait(UINT16 type) {
  return type == kKdPacketDebugIo || type == kKdPacketStateChange || type == kKdPacketFileIo;
}

}  // namespace

void FirewireSendControl(UINT16 type) {
  FirewireSendBuffer &send = gFirewireLink.area->send;
  MemFill(&send, 0, sizeof send);
  send.header = KdControlHeader(type, 0);
  SetStatus(&send.status, FIREWIRE_PACKET_WAITING);
}

UINT32 FirewireReadPacket(KdPacketHeader *header, void *message, UINT32 messageCapacity, UINT32 *messageLength,
                          void *data, UINT32 dataCapacity, UINT32 *dataLength) {
  FirewireReceiveBuffer &receive = gFirewireLink.area->receive;
  *messageLength = 0;
  *dataLength = 0;
  for (UINT32 poll = 0; poll < kPolls; ++poll) {
    FirewireService();
    if (Status(&receive.status) != FIREWIRE_PACKET_WAITING) continue;
    gBootDebugger.hostAbsent = false;
    MemCopy(header, &receive.header, sizeof *header);
    const UINT32 total = receive.totalLength;
    if (total < kHeaderSize) {
      SetStatus(&receive.status, 0);
      return kKdReceiveResend;
    }
    // The length is the host's word: never past the buffer.
    const UINT32 payload = Minimum(total - kHeaderSize, FIREWIRE_PAYLOAD_MAX);
    *messageLength = Minimum(payload, messageCapacity);
    MemCopy(message, receive.payload, *messageLength);
    *dataLength = Minimum(payload - *messageLength, dataCapacity);
    if (*dataLength) MemCopy(data, receive.payload + *messageLength, *dataLength);
    SetStatus(&receive.status, 0);
    return kKdReceiveOk;
  }
  return kKdReceiveTimeout;
}

void FirewireSendPacket(UINT16 type, const void *message, UINT32 messageLength, const void *data, UINT32 dataLength) {
  BootDebuggerState &d = gBootDebugger;
  FirewireDebugArea &area = *gFirewireLink.area;
  // Nothing longer than the buffer goes out; the core never sends more than 4000 bytes.
  messageLength = Minimum(messageLength, FIREWIRE_PAYLOAD_MAX);
  dataLength = Minimum(dataLength, FIREWIRE_PAYLOAD_MAX - messageLength);
  area.send.header = KdDataHeader(type, d.nextIdToSend++, message, messageLength, data, dataLength);
  d.retriesLeft = d.retryLimit;
  if (messageLength) MemCopy(area.send.payload, message, messageLength);
  if (dataLength) MemCopy(area.send.payload + messageLength, data, dataLength);
  area.send.payloadLength = messageLength + dataLength;
  SetStatus(&area.send.status, FIREWIRE_PACKET_WAITING);

  bool onlyTaking = false;
  for (;;) {
    if (d.retriesLeft == 0) {
      if (KdPacketMayGiveUp(type, message, messageLength)) {
        d.hostAbsent = true;
        SetStatus(&area.send.status, 0);
        return;
      }
      if (!AnswerEndsTheWait(type)) onlyTaking = true;
    }
    bool complete = false;
    for (UINT32 poll = 0; poll < kPolls && !complete; ++poll) {
      FirewireService();
      // A host already answering has taken the packet, too.
      complete = Status(&area.send.status) != FIREWIRE_PACKET_WAITING ||
                 (!onlyTaking && Status(&area.receive.status) == FIREWIRE_PACKET_WAITING);
    }
    if (complete) break;
    if (d.retriesLeft) --d.retriesLeft;
  }
  d.retryLimit = kRetryLimit;
  d.hostAbsent = false;
}

UINT32 FirewireReceivePacket(UINT16 wantedType, void *message, UINT32 messageCapacity, UINT32 *messageLength,
                             void *data, UINT32 dataCapacity, UINT32 *dataLength) {
  BootDebuggerState &d = gBootDebugger;
  FirewireReceiveBuffer &receive = gFirewireLink.area->receive;
  UINT32 unusedMessage = 0, unusedData = 0;
  if (!messageLength) messageLength = &unusedMessage;
  if (!dataLength) dataLength = &unusedData;
  *messageLength = 0;
  *dataLength = 0;
  FirewireService();
  if (wantedType == kKdPacketPollBreakIn) {
    if (Status(&receive.status) != FIREWIRE_PACKET_WAITING || (receive.header.leader & 0xFF) != kKdBreakInByte)
      return kKdReceiveTimeout;
    d.hostAbsent = false;
    SetStatus(&receive.status, 0);
    return kKdReceiveOk;
  }

  for (;;) {
    KdPacketHeader h = {};
    UINT32 messageRead = 0, dataRead = 0;
    const UINT32 result = FirewireReadPacket(&h, message, messageCapacity, &messageRead, data, dataCapacity, &dataRead);
    if (result != kKdReceiveTimeout) {
      d.retriesLeft = d.retryLimit;
      d.hostAbsent = false;
    }
    if (result == kKdReceiveResend && (h.leader & 0xFF) == kKdBreakInByte) d.breakInPending = true;
    if (result != kKdReceiveOk) return result;
    if (h.leader == kKdControlLeader && h.type == kKdPacketResend) return kKdReceiveResend;

    // The byte count must also be what arrived, so that the checksum and the caller see
    // only bytes of this packet.
    if (h.byteCount <= kKdMaximumByteCount && h.byteCount >= messageCapacity && messageRead == messageCapacity &&
        h.byteCount - messageCapacity <= dataRead) {
      const UINT32 dataCount = h.byteCount - messageCapacity;
      if (h.type == wantedType && KdChecksum(message, messageCapacity, data, dataCount) == h.checksum) {
        *messageLength = messageCapacity;
        *dataLength = dataCount;
        return kKdReceiveOk;
      }
    }
    FirewireSendControl(kKdPacketResend);
  }
}
