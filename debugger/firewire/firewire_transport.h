// The boot debugger's IEEE 1394 transport: the KD packet protocol through two buffers in
// the target's memory that the remote host reaches through an OHCI controller's
// physical-request path ("/debug=1394").
#pragma once
#include "debugger/kd_transport.h"

// Needs "/channel="; also reads "/connectwait=", "/connectall" and the controller's
// location ("/seg=", "/bus=", "/dev=", "/func=").
[[nodiscard]] EFI_STATUS FirewireStart(const CHAR8 *options);
void FirewireSendPacket(UINT16 type, const void *message, UINT32 messageLength, const void *data, UINT32 dataLength);
UINT32 FirewireReceivePacket(UINT16 wantedType, void *message, UINT32 messageCapacity, UINT32 *messageLength,
                             void *data, UINT32 dataCapacity, UINT32 *dataLength);
// Releases the debug area; the controller keeps running.
void FirewireStop();

extern const KdTransport kFirewireTransport;
