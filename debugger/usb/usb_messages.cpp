// Whole messages over the debug cable: a run of 8-byte bulk transactions that a shorter
// one ends, and the cable's name query answered on the way.
#include "debugger/usb/usb_link.h"
#include "console/console.h"
#include "firmware/text.h"

namespace {

constexpr UINT32 kTransactionAttempts = 100000;
constexpr CHAR8 kNameQuery[] = "NAME?";
constexpr CHAR8 kNameAnswer[] = "NAME=";
constexpr UINT32 kNameQueryLength = sizeof kNameQuery - 1;

// One bulk read appended to the receive buffer. The buffer holds the largest packet
// exactly (502 full chunks, then an empty one ends it); bytes of a longer message are
// only counted, so that the packet layer refuses it whole.
UINT32 ReadIntoBuffer(UsbLink &link) {
  UINT8 chunk[kUsbChunkSize];
  const UINT32 room = kUsbReceiveBufferSize - link.fillOffset;
  // With room for a whole chunk the data registers are read straight into the buffer.
  UINT8 *into = room >= kUsbChunkSize ? link.receiveBuffer + link.fillOffset : chunk;
  UINT32 length = 0;
  const UINT32 result = UsbBulkRead(link, into, &length);
  if (result != kUsbOk) return result;
  const UINT32 kept = length < room ? length : room;
  if (into == chunk) MemCopy(link.receiveBuffer + link.fillOffset, chunk, kept);
  link.fillOffset += kept;
  link.droppedBytes += length - kept;
  if (length < kUsbChunkSize) link.messageComplete = true;
  return kUsbOk;
}

// Each attempt first drains what the device holds for the target, so that neither side
// waits on the other.
UINT32 WriteChunk(UsbLink &link, const UINT8 *bytes, UINT32 length) {
  UINT32 result = kUsbNak;
  for (UINT32 attempt = 0; attempt < kTransactionAttempts; ++attempt) {
    if (!link.messageComplete) ReadIntoBuffer(link);
    result = UsbBulkWrite(link, bytes, length);
    if (result != kUsbNak) break;
  }
  return result;
}

void AnswerNameQuery(const UsbLink &link) {
  const KdLinkPiece pieces[] = {{kNameAnswer, sizeof kNameAnswer - 1}, {link.name, link.nameLength + 1u}};
  UsbWriteMessage(pieces, 2);
}

// Polls for one complete message; kUsbNak when none came.
UINT32 AwaitMessage(UsbLink &link, bool pollingBreakIn) {
  UINT32 result = kUsbNak;
  for (UINT32 attempt = 0; attempt < kTransactionAttempts && !link.messageComplete; ++attempt) {
    result = ReadIntoBuffer(link);
    if (result == kUsbError) return kUsbError;
    if (result == kUsbNak && pollingBreakIn && link.fillOffset == 0) return kUsbNak;
  }
  return link.messageComplete ? kUsbOk : kUsbNak;
}

}  // namespace

void UsbWriteMessage(const KdLinkPiece *pieces, UINT32 count) {
  UsbLink *link = gUsbLink;
  if (!link || !UsbRestartLink(*link)) return;
  UINT8 chunk[kUsbChunkSize];
  UINT32 filled = 0;
  bool sent = false;
  for (UINT32 i = 0; i < count; ++i) {
    const auto *bytes = static_cast<const UINT8 *>(pieces[i].bytes);
    UINT32 left = bytes ? pieces[i].length : 0;
    while (left) {
      // Whole chunks of a piece are sent from where they are.
      if (filled == 0 && left >= kUsbChunkSize) {
        WriteChunk(*link, bytes, kUsbChunkSize);
        sent = true;
        bytes += kUsbChunkSize;
        left -= kUsbChunkSize;
        continue;
      }
      const UINT32 room = kUsbChunkSize - filled;
      const UINT32 taken = left < room ? left : room;
      MemCopy(chunk + filled, bytes, taken);
      bytes += taken;
      left -= taken;
      filled += taken;
      if (filled < kUsbChunkSize) continue;
      WriteChunk(*link, chunk, filled);
      sent = true;
      filled = 0;
    }
  }
  // The closing chunk is shorter than 8 bytes, empty when the message filled its last one.
  if ((sent || filled) && WriteChunk(*link, chunk, filled) == kUsbError) link->needsRestart = true;
}

UINT32 UsbReadMessage(UINT16 wantedType, KdLinkRead *packet, void *message, UINT32 messageCapacity, void *data,
                      UINT32 dataCapacity) {
  UsbLink *link = gUsbLink;
  if (!link || !UsbRestartLink(*link)) return kUsbNak;
  const bool pollingBreakIn = wantedType == kKdPacketPollBreakIn;
  for (;;) {
    const UINT32 result = AwaitMessage(*link, pollingBreakIn);
    if (result == kUsbError) link->needsRestart = true;
    if (result != kUsbOk) return result;

    const UINT32 length = link->fillOffset;
    const UINT32 dropped = link->droppedBytes;
    link->fillOffset = 0;
    link->droppedBytes = 0;
    link->messageComplete = false;
    const UINT8 *bytes = link->receiveBuffer;
    if (!dropped && length == kNameQueryLength && MemCompare(bytes, kNameQuery, kNameQueryLength) == 0) {
      AnswerNameQuery(*link);
      continue;
    }
    if (pollingBreakIn) return length && bytes[0] == kKdBreakInByte ? kUsbOk : kUsbNak;

    packet->length = length + dropped;
    MemCopy(&packet->header, bytes, length < sizeof packet->header ? length : sizeof packet->header);
    if (length < sizeof(KdPacketHeader)) {
      ConsolePrint("[RECV] small length %08x\n", length);
      link->needsRestart = true;
      return kUsbError;
    }
    UINT32 at = sizeof(KdPacketHeader);
    const UINT32 toMessage = length - at < messageCapacity ? length - at : messageCapacity;
    if (toMessage) MemCopy(message, bytes + at, toMessage);
    at += toMessage;
    const UINT32 toData = length - at < dataCapacity ? length - at : dataCapacity;
    if (toData) MemCopy(data, bytes + at, toData);
    packet->messageLength = toMessage;
    packet->dataLength = toData;
    return kUsbOk;
  }
}
