// The USB transport's receive path over arbitrary bytes from the debug device: messages of
// any length (longer than the receive buffer, shorter than a header, the name query, a
// break-in), cut into bulk transactions with errors, wrong toggles, stalls and lengths the
// data registers cannot hold, while the target is stopped and serving the host. Some
// messages get a valid header, checksum and id so that the requests behind them run too.
// The debugger starts once a process; each input is served from the state just after the
// start (kd_fuzz_support.h).
#include "debugger/usb/usb_transport.h"
#include "fuzz/kd_fuzz_support.h"
#include "tests/simfw/sim_ehci_debug_port.h"

namespace {

// Null when the debugger did not start, which every input would then see alike.
KdFuzzStartedUsb *StartOnce() {
  static KdFuzzStartedUsb *started = []() -> KdFuzzStartedUsb * {
    KdFuzzPrepareStart();
    simfw::SimEhciDebugPort &port = simfw::InstallEhciDebugPort();
    port.idleNakLimit = 200;
    // A millisecond per register read: the port reset and the controller waits take a few
    // dozen reads instead of hundreds; the transactions, which wait on the done bit, are
    // unchanged.
    port.nanosecondsPerRead = 1000000;
    if (EFI_ERROR(BootDebuggerStart("/debug=usb /targetname=fuzz")) || !gUsbLink) return nullptr;
    static KdFuzzStartedUsb s;
    KdFuzzSaveStarted(s, port);
    return &s;
  }();
  return started;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  KdFuzzStartedUsb *started = StartOnce();
  if (!started) return 0;
  simfw::SimEhciDebugPort &port = *started->port;

  FuzzedDataProvider in(data, size);
  port.inErrors = in.ConsumeIntegralInRange<int>(0, 4);
  port.inWrongToggles = in.ConsumeIntegralInRange<int>(0, 4);
  port.inStalls = in.ConsumeIntegralInRange<int>(0, 2);
  port.inOversized = in.ConsumeIntegralInRange<int>(0, 2);
  uint32_t id = port.host.nextId;
  while (in.remaining_bytes() && port.host.inbound.size() < 16) port.host.QueueRaw(KdFuzzRequestMessage(in, 5000, &id));
  port.host.onIdle = [&port](simfw::KdHost &) { port.Release(); };
  KdFuzzServe([&port] {
    port.host.inbound.clear();
    port.host.onIdle = nullptr;
  });
  KdFuzzRestoreStarted(*started);
  return 0;
}
