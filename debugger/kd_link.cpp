/*
 * Sends and receives KD packets over a link that moves whole messages, with one packet in flight
 * at a time. KdLinkSendPacket transmits, then calls KdLinkReceivePacket to wait for the
 * acknowledgement, and repeats until it comes or a packet that may be lost runs out of retries.
 * The same receive function delivers the host's data packets and answers each with an
 * acknowledgement or a resend request. Ids, retry count, pending break-in and host presence live
 * in gBootDebugger, so a reset seen in one call changes the numbering used by the next.
 */
#include "debugger/kd_link.h"

#include "console/console.h"
#include "firmware/text.h"

namespace {

// A null or short message gives 0, which equals none of the API numbers tested below, so such a
// packet is never given up. The copy also works for a message that is not aligned to four bytes.
UINT32 FirstWord(const void *message, UINT32 length) {
  UINT32 word = 0;
  if (message && length >= sizeof word) MemCopy(&word, message, sizeof word);
  return word;
}

// Only 0x80800000 and 0x80800001 pass; an id that still carries the sync bit, such as 0x80800800,
// does not.
bool IsValidDataId(UINT32 id) { return id == kKdInitialPacketId || id == (kKdInitialPacketId | 1); }

}  // namespace

// Type and first word must both match, so a prompt for input or an exception report is repeated
// for as long as the host stays silent.
bool KdPacketMayGiveUp(UINT16 type, const void *message, UINT32 length) {
  const UINT32 word = FirstWord(message, length);
  return (type == kKdPacketDebugIo && word == kKdPrintString) ||
         (type == kKdPacketStateChange && word == kKdStateLoadSymbols) ||
         (type == kKdPacketTraceIo && word == kKdTraceIoApi) || (type == kKdPacketFileIo && word == kKdFileIoApi);
}

void KdLinkSendControl(const KdPacketLink *link, UINT16 type, UINT32 id) {
  const KdPacketHeader header = KdControlHeader(type, id);
  const KdLinkPiece piece = {&header, sizeof header};
  link->write(&piece, 1);
}

void KdLinkSendPacket(const KdPacketLink *link, UINT16 type, const void *message, UINT32 messageLength,
                      const void *data, UINT32 dataLength) {
  BootDebuggerState &d = gBootDebugger;
  d.retriesLeft = d.retryLimit;
  for (;;) {
    // With a limit of 20, the twentieth timeout in a row leaves 0 and the packet is dropped here.
    // Other packets go out again even at 0.
    if (d.retriesLeft == 0 && KdPacketMayGiveUp(type, message, messageLength)) {
      d.hostAbsent = true;
      KdResetPacketIds();
      return;
    }
    // Built for every transmission: a RESET from the host meanwhile renumbered the packets,
    // and the host now acknowledges only the id it expects.
    const KdPacketHeader header = KdDataHeader(type, d.nextIdToSend, message, messageLength, data, dataLength);
    const KdLinkPiece pieces[] = {{&header, sizeof header}, {message, messageLength}, {data, dataLength}};
    link->write(pieces, 3);
    // A data packet that crosses the acknowledgement is dropped, so these stay small.
    UINT8 scratchMessage[sizeof(KdManipulateState)];
    UINT32 scratchLength = 0, scratchData = 0;
    const UINT32 result = KdLinkReceivePacket(link, kKdPacketAcknowledge, scratchMessage, sizeof scratchMessage,
                                              &scratchLength, nullptr, 0, &scratchData);
    if (result == kKdReceiveOk) break;
    // Only silence uses up a retry; a resend result transmits again at no cost.
    if (result == kKdReceiveTimeout && d.retriesLeft) --d.retriesLeft;
  }
  // The sync bit lasts until the first acknowledgement: 0x80800800 became 0x80800801 in the
  // receive function and is stored here as 0x80800001.
  d.nextIdToSend &= ~kKdSyncPacketId;
  d.retryLimit = kRetryLimit;
  d.hostAbsent = false;
}

// For data packets messageCapacity is the exact size of the message part: a shorter packet is
// refused, and bytes beyond it count as data. Both lengths stay 0 unless a wanted data packet is
// accepted.
UINT32 KdLinkReceivePacket(const KdPacketLink *link, UINT16 wantedType, void *message, UINT32 messageCapacity,
                           UINT32 *messageLength, void *data, UINT32 dataCapacity, UINT32 *dataLength) {
  BootDebuggerState &d = gBootDebugger;
  if (messageLength) *messageLength = 0;
  if (dataLength) *dataLength = 0;
  if (wantedType == kKdPacketPollBreakIn) {
    KdLinkRead packet = {};
    if (link->read(wantedType, &packet, message, messageCapacity, data, dataCapacity) != kKdReceiveOk)
      return kKdReceiveTimeout;
    d.hostAbsent = false;
    return kKdReceiveOk;
  }

  const bool awaitingAcknowledge = wantedType == kKdPacketAcknowledge;
  for (;;) {
    KdLinkRead packet = {};
    const UINT32 result = link->read(wantedType, &packet, message, messageCapacity, data, dataCapacity);
    if (result != kKdReceiveTimeout) d.retriesLeft = d.retryLimit;
    // A break-in is no packet: a message of 1 to 15 bytes whose first byte, the low byte of the
    // little-endian leader, is 0x62. It is remembered in the shared state, and a sender waiting
    // here transmits again.
    if (result == kKdReceiveResend && packet.length && packet.length < sizeof(KdPacketHeader) &&
        (packet.header.leader & 0xFF) == kKdBreakInByte) {
      d.breakInPending = true;
      return kKdReceiveResend;
    }
    if (result == kKdReceiveTimeout) return kKdReceiveTimeout;
    if (result != kKdReceiveOk) {
      ConsolePrint("[RECV] resend\n");
      return kKdReceiveResend;
    }

    const KdPacketHeader h = packet.header;
    if (h.leader == kKdControlLeader) {
      // A host that answers is there, however late it connected.
      if (h.type == kKdPacketResend || h.type == kKdPacketReset || h.type == kKdPacketAcknowledge) d.hostAbsent = false;
      if (h.type == kKdPacketResend) {
        ConsolePrint("[RECV] control resend\n");
        return kKdReceiveResend;
      }
      if (h.type == kKdPacketReset) {
        ConsolePrint("[RECV] control reset\n");
        // Both directions restart together, before the reply goes out. The resend result then
        // makes a waiting sender build a new header with the new id.
        d.nextIdToSend = kKdInitialPacketId;
        d.idExpected = kKdInitialPacketId;
        KdLinkSendControl(link, kKdPacketReset, 0);
        return kKdReceiveResend;
      }
      if (h.type == kKdPacketAcknowledge) {
        // The host acknowledges without the sync bit, so 0x80800800 is matched by 0x80800000. An
        // acknowledgement of another id is a leftover, and the wait goes on.
        if (awaitingAcknowledge && h.id == (d.nextIdToSend & ~kKdSyncPacketId)) {
          ConsolePrint("[RECV] ACK %08x %08x, %08x, %08x\n", h.type, h.id, h.byteCount, h.checksum);
          d.nextIdToSend ^= 1;
          return kKdReceiveOk;
        }
        ConsolePrint("[RECV] control ack %08x, next to send %08x, wait %08x\n", h.id, d.nextIdToSend, wantedType);
        continue;
      }
      ConsolePrint("[RECV] control unknown %08x %08x %08x\n", h.type, h.id, h.byteCount);
      continue;
    }

    // The sender's buffers are too small to keep this packet, so the host is asked to repeat it.
    // Since idExpected stays unchanged, a later receive will accept the repeat.
    if (awaitingAcknowledge) {
      if (h.id == d.idExpected) {
        // The host is already answering: the target's packet arrived.
        KdLinkSendControl(link, kKdPacketResend, 0);
        d.nextIdToSend ^= 1;
        d.hostAbsent = false;
        return kKdReceiveOk;
      }
      // A packet with another id is acknowledged without being kept, so that the host stops
      // repeating it and the wait can continue.
      KdLinkSendControl(link, kKdPacketAcknowledge, h.id);
      continue;
    }

    // The byte count must also be what actually arrived and fit the buffers, so that the
    // checksum and the caller only ever see bytes of this packet.
    const bool sizeValid = h.byteCount <= kKdMaximumByteCount && h.byteCount >= messageCapacity &&
                           packet.length <= sizeof(KdPacketHeader) + kKdMaximumByteCount;
    // The size test comes first because the subtraction would wrap for a byte count below the
    // message size. A count of 156 with a 56-byte message leaves 100 data bytes.
    const UINT32 dataCount = sizeValid ? h.byteCount - messageCapacity : 0;
    if (!sizeValid || dataCount > dataCapacity || packet.messageLength < messageCapacity ||
        packet.dataLength < dataCount) {
      ConsolePrint("[RECV] invalid size %08x %08x\n", h.byteCount, messageCapacity);
      KdLinkSendControl(link, kKdPacketResend, 0);
      continue;
    }
    const UINT32 sum = KdChecksum(message, messageCapacity, data, dataCount);
    // Whole and intact, whatever its type and id: the host is there.
    if (sum == h.checksum) d.hostAbsent = false;
    if (h.type != wantedType) {
      ConsolePrint("[RECV] not expected type %08x %08x\n", wantedType, h.type);
      KdLinkSendControl(link, kKdPacketAcknowledge, h.id);
      continue;
    }
    if (!IsValidDataId(h.id)) {
      ConsolePrint("[RECV] invalid id %08x\n", h.id);
      KdLinkSendControl(link, kKdPacketResend, 0);
      continue;
    }
    // A repeat of a packet already taken means that its acknowledgement was lost; it is
    // acknowledged again but not delivered twice.
    if (h.id != d.idExpected) {
      ConsolePrint("[RECV] not expected id %08x %08x\n", h.id, d.idExpected);
      KdLinkSendControl(link, kKdPacketAcknowledge, h.id);
      continue;
    }
    if (sum != h.checksum) {
      ConsolePrint("[RECV] invalid checksum %08x %08x\n", sum, h.checksum);
      KdLinkSendControl(link, kKdPacketResend, 0);
      continue;
    }
    KdLinkSendControl(link, kKdPacketAcknowledge, h.id);
    // Flips between 0x80800000 and 0x80800001, and only on acceptance, so a damaged packet can be
    // repeated under the same id.
    d.idExpected ^= 1;
    if (messageLength) *messageLength = messageCapacity;
    if (dataLength) *dataLength = dataCount;
    return kKdReceiveOk;
  }
}
