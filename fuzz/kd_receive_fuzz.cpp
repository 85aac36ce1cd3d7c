// The boot debugger's packet receiver and request loop over arbitrary messages from the
// host, carried by the USB debug device (without faults of its own: usb_receive has
// those). Each message may get its checksum and id put right, so that the requests behind
// the framing are reached too. Writes to target memory and breakpoints are kept, aimed at
// memory set aside for them.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <stdexcept>

#include "debugger/boot_debugger.h"
#include "debugger/kd_transport.h"
#include "debugger/x86/trap_entry.h"
#include "fuzz/kd_fuzz_support.h"
#include "tests/simfw/sim_debugger.h"
#include "tests/simfw/sim_ehci_debug_port.h"

namespace {

simfw::Bytes Message(FuzzedDataProvider &in, uint32_t &id) {
  const uint8_t fix = in.ConsumeIntegral<uint8_t>();
  const uint8_t api = in.ConsumeIntegral<uint8_t>();
  simfw::Bytes m = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 4200));
  if (m.size() < sizeof(KdPacketHeader) + 4 || !(fix & 1)) return m;
  if (m.size() < kKdFuzzRequestSize) m.resize(kKdFuzzRequestSize);
  if (fix & 4) simfw::PutLe(m, sizeof(KdPacketHeader), kKdFuzzApis[api % std::size(kKdFuzzApis)], 4);
  KdAimRequest(m);
  if (fix & 2) {
    simfw::PutLe(m, 0, kKdDataLeader, 4);
    simfw::PutLe(m, 4, kKdPacketStateManipulate, 2);
    simfw::PutLe(m, 6, m.size() - 16, 2);
    simfw::PutLe(m, 8, id, 4);
    id ^= 1;
  }
  const uint32_t sum = KdChecksum(m.data() + 16, static_cast<UINT32>(m.size() - 16), nullptr, 0);
  simfw::PutLe(m, 12, sum, 4);
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  simfw::Reset();
  simfw::SimEhciDebugPort &port = simfw::InstallEhciDebugPort();
  // A target that waits on a host with nothing more to say ends the input soon.
  port.idleNakLimit = 200;
  // A millisecond per register read: the start's port reset and controller waits take a
  // few dozen reads instead of hundreds.
  port.nanosecondsPerRead = 1000000;
  simfw::KdHost &host = port.host;
  KdFuzzLoaderImage();
  KdFuzzWritableMemory();
  if (EFI_ERROR(BootDebuggerStart("/debug=usb /targetname=fuzz"))) return 0;

  FuzzedDataProvider in(data, size);
  uint32_t id = host.nextId;  // the start-up's exchanges moved it on
  while (in.remaining_bytes() && host.inbound.size() < 64) host.QueueRaw(Message(in, id));
  try {
    DebugBreakInstruction();
  } catch (const std::runtime_error &) {
    // the target still waits for a host with nothing more to say
  } catch (const simfw::SystemReset &) {
  }
  host.continueWhenIdle = true;
  host.inbound.clear();
  try {
    BootDebuggerStop();
  } catch (const std::runtime_error &) {
  }
  return 0;
}
