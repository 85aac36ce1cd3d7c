/*
 * Holds the one state record that the debugger's parts share, and finds the built-in transport for
 * a kind. Start-up picks the transport and resets the packet ids here before starting it.
 */
#include "debugger/boot_debugger.h"
#include "debugger/debugger_internal.h"
#include "debugger/firewire/firewire_transport.h"
#include "debugger/usb/usb_transport.h"
#include "debugger/x86/trap_vectors.h"
#include "arch/image_state.h"

namespace {

// The host counts as absent at first, which keeps prints from being sent until the greeting clears
// the flag.
constexpr BootDebuggerState kFreshState = {.hostAbsent = true, .retryLimit = kInitialRetryLimit};

// The transports built into the loader, by kind (IEEE 1394, USB); a kind without one
// cannot be started.
constexpr const KdTransport *kBuiltInTransports[2] = {&kFirewireTransport, &kUsbTransport};

// Any kind but IEEE 1394 lands in slot 1, so callers must reject unknown kinds beforehand.
UINT32 SlotFor(UINT32 kind) { return kind == kTransportFirewire ? 0 : 1; }

}  // namespace

IMAGE_STATE constinit BootDebuggerState gBootDebugger = kFreshState;

const KdTransport *BootDebuggerTransportFor(UINT32 kind) {
  if (kind != kTransportFirewire && kind != kTransportUsb) return nullptr;
  return kBuiltInTransports[SlotFor(kind)];
}

void KdResetPacketIds() {
  // The first packet sent carries the sync bit, while the id expected from the host does not.
  gBootDebugger.nextIdToSend = kKdInitialPacketId | kKdSyncPacketId;
  gBootDebugger.idExpected = kKdInitialPacketId;
}
