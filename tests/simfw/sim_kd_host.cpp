/*
 * Plays the debugger's end of the cable by turning requests into packets and reacting to what the
 * target writes. A request passes from QueueRequest through QueueData, which adds the header and
 * keeps a copy, to QueueRaw, which puts it in inbound. In the other direction TakeMessage records
 * a message and may put an acknowledgement or a resent packet at the front of that same queue.
 * ParseReply then splits a recorded packet into its fields.
 */
#include "tests/simfw/sim_kd_host.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace simfw {
namespace {

// Bytes past the end count as zero, so a message ending in 34 12 reads as 0x1234 from there. The
// result holds 32 bits, so size should be at most 4.
uint32_t ReadLe(const Bytes &b, size_t offset, size_t size) {
  uint64_t v = 0;
  for (size_t i = 0; i < size && offset + i < b.size(); ++i) v |= static_cast<uint64_t>(b[offset + i]) << (8 * i);
  return static_cast<uint32_t>(v);
}

}  // namespace

uint32_t KdHostPacket::Word(size_t offset) const { return ReadLe(message, offset, 4); }

void KdHost::TakeMessage(const Bytes &all) {
  KdHostPacket packet = {};
  // A message shorter than the header is still recorded, with the remaining header bytes zero.
  if (!all.empty()) std::memcpy(&packet.header, all.data(), std::min(all.size(), sizeof packet.header));
  if (all.size() > sizeof packet.header) packet.message.assign(all.begin() + sizeof packet.header, all.end());
  written.push_back(packet);
  // Checked after recording, so a limit of 3 throws on the third message, which is already in
  // written.
  if (written.size() >= writeLimit) throw std::runtime_error("KD host: the target goes on writing to a host that left");
  if (packet.IsControl()) {
    // A reset from the target also restarts the host's numbering, so that the next packet has the
    // initial id again.
    if (packet.header.type == kKdPacketReset) nextId = kKdInitialPacketId;
    if (packet.header.type == kKdPacketResend && resendWhenAsked) ResendLastGone();
    return;
  }
  if (acknowledge) {
    Bytes ack(sizeof(KdPacketHeader));
    // The acknowledgement repeats the id of the packet it answers, without the sync bit.
    const KdPacketHeader h = KdControlHeader(kKdPacketAcknowledge, packet.header.id & ~kKdSyncPacketId);
    std::memcpy(ack.data(), &h, sizeof h);
    // Goes ahead of queued requests, so the target gets its acknowledgement before the next data
    // packet.
    QueueRaw(ack, true);
  }
}

void KdHost::QueueRaw(const Bytes &message, bool first) {
  if (first)
    inbound.push_front(message);
  else
    inbound.push_back(message);
}

void KdHost::ResendLastGone() {
  // Goes from the newest packet back. One whose bytes are still in inbound has not left yet; the
  // comparison is by content, so an identical waiting packet hides one that left.
  for (size_t i = built.size(); i-- > 0;) {
    if (std::find(inbound.begin(), inbound.end(), built[i]) != inbound.end()) continue;  // still waiting
    // Stops here rather than going on to an older packet, so repeated RESENDs do not bring back
    // earlier requests.
    if (builtResent[i]) return;
    builtResent[i] = true;
    QueueRaw(built[i], true);
    return;
  }
}

void KdHost::QueueControl(uint16_t type, uint32_t id) {
  const KdPacketHeader h = KdControlHeader(type, id);
  Bytes raw(sizeof h);
  std::memcpy(raw.data(), &h, sizeof h);
  QueueRaw(raw);
}

// Leaves nextId as it was, whether or not an id is given; of the queueing methods only
// QueueRequest moves it on.
void KdHost::QueueData(uint16_t type, const Bytes &message, const Bytes &data, std::optional<uint32_t> id) {
  const KdPacketHeader h = KdDataHeader(type, id ? *id : nextId, message.data(), static_cast<UINT32>(message.size()),
                                        data.data(), static_cast<UINT32>(data.size()));
  Bytes raw(sizeof h);
  std::memcpy(raw.data(), &h, sizeof h);
  raw.insert(raw.end(), message.begin(), message.end());
  raw.insert(raw.end(), data.begin(), data.end());
  built.push_back(raw);
  // Kept the same length as built, since ResendLastGone uses one index for both.
  builtResent.push_back(false);
  QueueRaw(raw);
}

void KdHost::QueueRequest(uint32_t api, const Bytes &requestPart, const Bytes &data) {
  // The api goes at offset 0 and the request part at 16 to 55; the bytes between stay zero, and a
  // longer request part is cut.
  Bytes message(sizeof(KdManipulateState), 0);
  PutLe(message, 0, api, 4);
  std::copy(requestPart.begin(), requestPart.begin() + std::min<size_t>(requestPart.size(), kKdRequestPartSize),
            message.begin() + 16);
  QueueData(kKdPacketStateManipulate, message, data);
  // Requests queued ahead of the target's answers carry alternating ids, as a host's
  // stream of packets would once each is acknowledged.
  nextId ^= 1;
}

void KdHost::QueueBreakIn() { QueueRaw(Bytes{kKdBreakInByte}); }

std::vector<KdHostPacket> KdHost::DataPackets(uint16_t type) const {
  std::vector<KdHostPacket> out;
  for (const auto &p : written)
    if (!p.IsControl() && p.header.type == type) out.push_back(p);
  return out;
}

std::vector<KdHostPacket> KdHost::Controls(uint16_t type) const {
  std::vector<KdHostPacket> out;
  for (const auto &p : written)
    if (p.IsControl() && p.header.type == type) out.push_back(p);
  return out;
}

uint32_t KdReply::Word(size_t offset) const { return ReadLe(request, offset, 4); }
uint64_t KdReply::Quad(size_t offset) const {
  // ReadLe gives 32 bits at most, so the value is joined from two halves, low half first.
  return ReadLe(request, offset, 4) | static_cast<uint64_t>(ReadLe(request, offset + 4, 4)) << 32;
}

KdReply ParseReply(const KdHostPacket &packet) {
  KdReply r;
  r.api = packet.Word(0);
  r.status = packet.Word(8);
  // A shorter message leaves request and data empty, while api and status are still read from what
  // is there.
  if (packet.message.size() >= sizeof(KdManipulateState)) {
    r.request.assign(packet.message.begin() + 16, packet.message.begin() + 56);
    r.data.assign(packet.message.begin() + 56, packet.message.end());
  }
  return r;
}

Bytes Le32(uint32_t value) {
  Bytes b(4);
  PutLe(b, 0, value, 4);
  return b;
}

Bytes Le64(uint64_t value) {
  Bytes b(8);
  PutLe(b, 0, value, 8);
  return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace simfw
