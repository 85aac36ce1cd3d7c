// Host tests put a loopback in the place of a transport kind; only tests/ includes this.
#pragma once
#include "debugger/kd_transport.h"

extern const KdTransport *gKdTransportOverride[2];

// Null restores the built-in transport.
inline void BootDebuggerSetTransport(UINT32 kind, const KdTransport *transport) {
  if (kind == kTransportFirewire || kind == kTransportUsb)
    gKdTransportOverride[kind == kTransportFirewire ? 0 : 1] = transport;
}
