// The KD packet protocol with acknowledgements and resends, over a link that moves whole
// messages (the USB debug cable).
#pragma once
#include "debugger/kd_transport.h"

struct KdLinkPiece {
  const void *bytes;
  UINT32 length;
};

// What one read from the link delivered.
struct KdLinkRead {
  KdPacketHeader header;  // the first bytes read, up to 16
  UINT32 length;          // all bytes of the message, header included
  UINT32 messageLength;   // placed in the message buffer
  UINT32 dataLength;      // placed in the data buffer
};

struct KdPacketLink {
  // Sends the pieces' concatenation as one message.
  void (*write)(const KdLinkPiece *pieces, UINT32 count);
  // One message: after the 16-byte header, bytes up to the message capacity go to the
  // message buffer and what follows, up to the data capacity, to the data buffer.
  // For kKdPacketPollBreakIn: Ok when a break-in arrived, else Timeout.
  using ReadMessage = UINT32(UINT16 wantedType, KdLinkRead *packet, void *message, UINT32 messageCapacity, void *data,
                             UINT32 dataCapacity);
  ReadMessage *read;
};

// Packets a missing host may lose: prints, symbol reports and the file and trace kinds.
bool KdPacketMayGiveUp(UINT16 type, const void *message, UINT32 length);

void KdLinkSendPacket(const KdPacketLink *link, UINT16 type, const void *message, UINT32 messageLength,
                      const void *data, UINT32 dataLength);
UINT32 KdLinkReceivePacket(const KdPacketLink *link, UINT16 wantedType, void *message, UINT32 messageCapacity,
                           UINT32 *messageLength, void *data, UINT32 dataCapacity, UINT32 *dataLength);
// A control packet: no message, checksum 0.
void KdLinkSendControl(const KdPacketLink *link, UINT16 type, UINT32 id);
