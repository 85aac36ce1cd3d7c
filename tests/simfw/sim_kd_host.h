// A KD debugger host at the far end of a loopback transport: it sees every message the
// target writes, acknowledges the target's data packets (unless told not to) and hands the
// target the packets queued for it, one message per read.
#pragma once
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
  size_t idleLimit = 2000;  // reads in a row that find nothing before the host gives up (throws)
  // When the stopped target waits for a request and none is queued, let it continue.
  bool continueWhenIdle = true;
  EFI_STATUS startStatus = EFI_SUCCESS;
  // Called when the target reads and nothing is queued; it may queue more.
  std::function<void(KdHost &)> onIdle;

  // What happened.
  std::string startOptions;
  int starts = 0;
  int stops = 0;
  std::vector<KdHostPacket> written;  // every message the target wrote, in order
  size_t idleReads = 0;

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
};

// A loopback transport of the given kind (2 or 3) wired to a fresh host.
KdHost &InstallKdHost(uint32_t kind);
KdHost &CurrentKdHost();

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
