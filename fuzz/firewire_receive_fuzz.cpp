// The IEEE 1394 transport's receive path over arbitrary packets the host places in the
// receive buffer: any total length (shorter than a header, longer than the buffer), any
// header, a break-in, while the target is stopped and serving the host. Some packets get a
// valid header and checksum so that the requests behind them run too.
// The debugger starts once a process; each input is served from the state just after the
// start (kd_fuzz_support.h).
#include "debugger/firewire/firewire_transport.h"
#include "fuzz/kd_fuzz_support.h"
#include "tests/simfw/sim_ohci_1394.h"

namespace {

// Null when the debugger did not start, which every input would then see alike.
KdFuzzStartedFirewire *StartOnce() {
  static KdFuzzStartedFirewire *started = []() -> KdFuzzStartedFirewire * {
    KdFuzzPrepareStart();
    simfw::SimOhci1394 &ohci = simfw::InstallOhci1394();
    ohci.idlePollLimit = 200;
    if (EFI_ERROR(BootDebuggerStart("/debug=1394 /channel=3")) || !gFirewireLink.area) return nullptr;
    static KdFuzzStartedFirewire s;
    KdFuzzSaveStarted(s, ohci);
    return &s;
  }();
  return started;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  KdFuzzStartedFirewire *started = StartOnce();
  if (!started) return 0;
  simfw::SimOhci1394 &ohci = *started->ohci;

  FuzzedDataProvider in(data, size);
  while (in.remaining_bytes() && ohci.host.inbound.size() < 16)
    ohci.host.QueueRaw(KdFuzzRequestMessage(in, 4100, nullptr));
  KdFuzzServe([&ohci] { ohci.host.inbound.clear(); });
  KdFuzzRestoreStarted(*started);
  return 0;
}
