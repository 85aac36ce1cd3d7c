// A KD debugger host at the far end of a simulated debug cable (the EHCI debug device or the
// IEEE 1394 bus): it sees every message the target's own transport writes, acknowledges the
// target's data packets (unless told not to) and has the packets queued for the target
// carried to it by the device, in the device's own way (see the device's header).
#pragma once
#include <cstdint>
#include <deque>

#include "debugger/kd_protocol.h"
#include "tests/simfw/simfw.h"

namespace simfw {

struct KdHostPacket {
  KdPacketHeader header;
  Bytes message;  // the payload after the header, whole
  bool IsControl() const { return header.leader == kKdControlLeader; }
  uint32_t Word(size_t offset) const;  // a little-endian 32-bit value of the payload
};

struct KdHost {
  // Policy.
  bool acknowledge = true;  // answer every data packet of the target with an ACK
  // When the stopped target waits for a request and none is queued, let it continue.
  bool continueWhenIdle = true;
  // Called when the stopped target waits for a request and nothing is queued; it may queue
  // more. How long a target may wait on a silent host is the device's idle limit.
  std::function<void(KdHost &)> onIdle;
  // Messages the target may write before the host stops listening (throws).
  size_t writeLimit = SIZE_MAX;
  // Answer the target's RESEND by sending the last packet of QueueData that left again
  // (once each): the target asks for that when the packet crossed one of its own.
  bool resendWhenAsked = false;

  // What happened.
  std::vector<KdHostPacket> written;  // every message the target wrote, in order

  // A whole message the target wrote: recorded, and a data packet acknowledged (at the
  // front of inbound) unless told not to.
  void TakeMessage(const Bytes &message);

  // Packets for the target.
  std::deque<Bytes> inbound;
  uint32_t nextId = kKdInitialPacketId;  // the host's own packet numbering
  void QueueRaw(const Bytes &message, bool first = false);
  void QueueControl(uint16_t type, uint32_t id);
  // A data packet with the right checksum and the host's next id (unless one is given).
  void QueueData(uint16_t type, const Bytes &message, const Bytes &data = {}, std::optional<uint32_t> id = {});
  // A manipulate request: the 56-byte message with api and request part, then the data.
  void QueueRequest(uint32_t api, const Bytes &requestPart = {}, const Bytes &data = {});
  void QueueBreakIn();

  std::vector<KdHostPacket> DataPackets(uint16_t type) const;
  std::vector<KdHostPacket> Controls(uint16_t type) const;

  // Every packet QueueData built, in order, and whether it went again.
  std::vector<Bytes> built;
  std::vector<bool> builtResent;
  void ResendLastGone();
};

// The parts of a manipulate reply.
struct KdReply {
  uint32_t api;
  uint32_t status;
  Bytes request;  // the 40-byte request part
  Bytes data;
  uint32_t Word(size_t offset) const;
  uint64_t Quad(size_t offset) const;
};
KdReply ParseReply(const KdHostPacket &packet);
Bytes Le32(uint32_t value);
Bytes Le64(uint64_t value);
Bytes Concat(std::initializer_list<Bytes> parts);

}  // namespace simfw
