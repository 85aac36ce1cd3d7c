// What the debugger core needs from a transport, and the shared state through which the
// transports and the core agree on packet ids, retries and the host's presence.
#pragma once
#include "debugger/kd_protocol.h"
#include "efi/efi.h"

struct KdTransport {
  EFI_STATUS (*start)(const CHAR8 *options);
  // Returns once the packet was delivered, or gave up (the host is then marked absent).
  void (*send)(UINT16 type, const void *message, UINT32 messageLength, const void *data, UINT32 dataLength);
  // kKdReceiveOk, kKdReceiveTimeout or kKdReceiveResend; for kKdPacketPollBreakIn, Ok when
  // a break-in byte arrived (host absent is then cleared), else Timeout, without waiting.
  using ReceiveMessage = UINT32(UINT16 wantedType, void *message, UINT32 messageCapacity, UINT32 *messageLength,
                                void *data, UINT32 dataCapacity, UINT32 *dataLength);
  ReceiveMessage *receive;
  void (*stop)();
};

constexpr UINT32 kTransportFirewire = 2;
constexpr UINT32 kTransportUsb = 3;

constexpr UINT32 kInitialRetryLimit = 5;
constexpr UINT32 kRetryLimit = 20;

struct BootDebuggerState {
  bool initialised;
  bool hostAbsent;
  UINT32 transportKind;
  const KdTransport *transport;
  bool breakInPending;
  bool symbolsReported;
  UINT8 breakpointInstruction;
  UINT32 retriesLeft;
  UINT32 retryLimit;
  UINT32 nextIdToSend;
  UINT32 idExpected;
};
extern BootDebuggerState gBootDebugger;

// Packet numbering as it stands once a transport has started, or after a host gave up.
void KdResetPacketIds();

// The transport built into the loader for a kind, or null when it is not.
const KdTransport *BootDebuggerTransportFor(UINT32 kind);
