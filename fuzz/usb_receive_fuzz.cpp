// The USB transport's receive path over arbitrary bytes from the debug device: messages of
// any length (longer than the receive buffer, shorter than a header, the name query, a
// break-in), cut into bulk transactions with errors, wrong toggles, stalls and lengths the
// data registers cannot hold, while the target is stopped and serving the host. Some
// messages get a valid header, checksum and id so that the requests behind them run too.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <stdexcept>

#include "debugger/boot_debugger.h"
#include "debugger/usb/usb_transport.h"
#include "debugger/x86/trap_entry.h"
#include "fuzz/kd_fuzz_support.h"
#include "tests/simfw/sim_debugger.h"
#include "tests/simfw/sim_ehci_debug_port.h"

namespace {

simfw::Bytes Message(FuzzedDataProvider &in, uint32_t &id) {
  const uint8_t fix = in.ConsumeIntegral<uint8_t>();
  simfw::Bytes m = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 5000));
  if (m.size() < sizeof(KdPacketHeader) + 4) return m;
  KdDisarmRequest(m);
  if (fix & 1) {
    simfw::PutLe(m, 0, kKdDataLeader, 4);
    simfw::PutLe(m, 4, kKdPacketStateManipulate, 2);
    simfw::PutLe(m, 6, m.size() - 16, 2);
    simfw::PutLe(m, 8, id, 4);
    id ^= 1;
  }
  if (fix & 2) simfw::PutLe(m, 12, KdChecksum(m.data() + 16, static_cast<UINT32>(m.size() - 16), nullptr, 0), 4);
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  simfw::Reset();
  UsbTransportReset();
  KdFuzzLoaderImage();
  simfw::SimEhciDebugPort &port = simfw::InstallEhciDebugPort();
  port.idleNakLimit = 250000;
  if (EFI_ERROR(BootDebuggerStart("/debug=usb /targetname=fuzz"))) return 0;

  FuzzedDataProvider in(data, size);
  port.inErrors = in.ConsumeIntegralInRange<int>(0, 4);
  port.inWrongToggles = in.ConsumeIntegralInRange<int>(0, 4);
  port.inStalls = in.ConsumeIntegralInRange<int>(0, 2);
  port.inOversized = in.ConsumeIntegralInRange<int>(0, 2);
  uint32_t id = port.host.nextId;
  while (in.remaining_bytes() && port.host.inbound.size() < 16) port.host.QueueRaw(Message(in, id));
  port.host.onIdle = [&port](simfw::KdHost &) { port.Release(); };
  try {
    DebugBreakInstruction();
  } catch (const std::runtime_error &) {
    // the target still waits for a host with nothing more to say
  } catch (const simfw::SystemReset &) {
  }
  port.host.inbound.clear();
  port.host.onIdle = nullptr;
  try {
    BootDebuggerStop();
  } catch (const std::runtime_error &) {
  }
  UsbTransportReset();
  return 0;
}
