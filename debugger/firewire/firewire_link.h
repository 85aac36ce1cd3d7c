// The IEEE 1394 link: the OHCI controller and the debug area the remote host reaches by
// DMA, and the layers beneath the packet operations.
#pragma once
#include "debugger/firewire/ohci_registers.h"
#include "debugger/kd_transport.h"

struct FirewireLink {
  UINTN registers;          // the OHCI register block; 0 while the transport is off
  FirewireDebugArea *area;  // 3 pages below 1 MB
};
extern FirewireLink gFirewireLink;

constexpr UINT32 kFirewireDebugAreaPages = 3;
constexpr UINT32 kFirewireChannelLimit = 256;  // channels from here on are published as 0

// The IEEE 1212 configuration-ROM CRC-16 over 32-bit numbers, most significant bits first.
UINT16 FirewireRomCrc16(const UINT32 *numbers, UINT32 count);
// Fills the information block and the ROM image, and brings the controller onto the bus
// with physical requests open to the host.
bool FirewireInitController(UINT32 channel);
// Re-establishes what a bus reset or a controller reset undid; run on every poll.
void FirewireService();
// Closes the request filters and takes the ROM registers off the debug area, before it is
// given back.
void FirewireCloseController();
// One packet from the receive buffer: kKdReceiveOk, kKdReceiveTimeout after the polls ran
// out, or kKdReceiveResend for one shorter than a header.
UINT32 FirewireReadPacket(KdPacketHeader *header, void *message, UINT32 messageCapacity, UINT32 *messageLength,
                          void *data, UINT32 dataCapacity, UINT32 *dataLength);
// A control packet in the send buffer, without waiting for the host to take it.
void FirewireSendControl(UINT16 type);
