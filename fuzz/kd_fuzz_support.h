// What the boot debugger's fuzz targets share: a loader image to describe, and memory the
// host's writes may change.
#pragma once
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "debugger/boot_debugger.h"
#include "debugger/debugger_internal.h"
#include "debugger/firewire/firewire_link.h"
#include "debugger/usb/usb_link.h"
#include "debugger/x86/trap_entry.h"
#include "debugger/x86/trap_vectors.h"

#include "debugger/kd_protocol.h"
#include "tests/simfw/sim_debugger.h"
#include "tests/simfw/sim_ehci_debug_port.h"
#include "tests/simfw/sim_ohci_1394.h"
#include "tests/simfw/simfw.h"
#include "tests/support/fake_pe_image.h"

// Target memory the host's writes may change: requests that write memory or place
// breakpoints are aimed into this arena (a few bytes either side of it too, so that partial
// and refused writes happen), and the firmware's pages, where the loader keeps its own
// records, stay out of reach. The arena is refilled for every input.
constexpr size_t kKdFuzzArenaSize = 3 * 4096;
alignas(4096) inline uint8_t gKdFuzzArena[kKdFuzzArenaSize];

// Refilled by a copy: a byte loop in this instrumented code would cost every input a
// coverage callback per byte.
inline void KdFuzzFillArena() {
  static const auto *pattern = [] {
    static uint8_t bytes[kKdFuzzArenaSize];
    for (size_t i = 0; i < kKdFuzzArenaSize; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
    return bytes;
  }();
  std::memcpy(gKdFuzzArena, pattern, kKdFuzzArenaSize);
}

inline void KdFuzzWritableMemory() {
  KdFuzzFillArena();
  simfw::AllowDebuggerAccess(gKdFuzzArena, kKdFuzzArenaSize, true);
  simfw::LimitDebuggerWrites(true);
}

// The low 32 bits of the 64-bit address at offset moved into the arena or just around it;
// the high bits stay as they came (only the low ones reach memory).
inline void KdAimAddress(simfw::Bytes &m, size_t offset) {
  if (offset + 8 > m.size()) return;
  uint32_t low;
  std::memcpy(&low, m.data() + offset, 4);
  if (!low) return;  // no breakpoint wanted
  constexpr uint32_t kMargin = 64;
  const uint32_t arena = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(gKdFuzzArena));
  simfw::PutLe(m, offset, arena - kMargin + low % (kKdFuzzArenaSize + 2 * kMargin), 4);
}

// The requests the target serves, so that a byte of the input can name one.
constexpr uint32_t kKdFuzzApis[] = {kKdReadVirtualMemory,
                                    kKdWriteVirtualMemory,
                                    kKdGetContext,
                                    kKdSetContext,
                                    kKdWriteBreakpoint,
                                    kKdRestoreBreakpoint,
                                    kKdContinue,
                                    kKdReadControlSpace,
                                    kKdWriteControlSpace,
                                    kKdReadIoSpace,
                                    kKdWriteIoSpace,
                                    kKdReboot,
                                    kKdContinue2,
                                    kKdReadPhysicalMemory,
                                    kKdWritePhysicalMemory,
                                    kKdReadIoSpaceExtended,
                                    kKdWriteIoSpaceExtended,
                                    kKdGetVersion,
                                    kKdWriteBreakpointEx,
                                    kKdRestoreBreakpointEx,
                                    kKdGetBusData,
                                    kKdSetBusData};

constexpr size_t kKdFuzzRequestSize = sizeof(KdPacketHeader) + sizeof(KdManipulateState);

// Aims every address a request in a whole message (header first) writes to.
inline void KdAimRequest(simfw::Bytes &m) {
  constexpr size_t kPart = sizeof(KdPacketHeader) + 16;
  constexpr size_t kData = sizeof(KdPacketHeader) + sizeof(KdManipulateState);
  if (m.size() < sizeof(KdPacketHeader) + 4) return;
  uint32_t api;
  std::memcpy(&api, m.data() + sizeof(KdPacketHeader), 4);
  if (api == kKdWriteVirtualMemory || api == kKdWritePhysicalMemory || api == kKdWriteBreakpoint) {
    KdAimAddress(m, kPart);
  } else if (api == kKdWriteBreakpointEx) {
    for (size_t at = kData; at + 16 <= m.size(); at += 16) KdAimAddress(m, at);
  }
}

// A loader image with just enough PE headers for the module record.
inline void KdFuzzLoaderImage() {
  static uint8_t image[4096];
  std::memset(image, 0, sizeof image);
  fake_pe::WriteHeaders(image, {});
  simfw::LoadedImage()->ImageBase = image;
}

// A message of up to maxLength arbitrary bytes, its writes aimed at the arena; some name a
// request the target serves, some get the leader, type and byte count of a manipulate
// request (and the id, when one is kept), some a right checksum.
inline simfw::Bytes KdFuzzRequestMessage(FuzzedDataProvider &in, size_t maxLength, uint32_t *id) {
  const uint8_t fix = in.ConsumeIntegral<uint8_t>();
  const uint8_t api = in.ConsumeIntegral<uint8_t>();
  simfw::Bytes m = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, maxLength));
  if (m.size() < sizeof(KdPacketHeader) + 4) return m;
  // Short inputs still make whole requests: the message part is zero-filled.
  if ((fix & 1) && m.size() < kKdFuzzRequestSize) m.resize(kKdFuzzRequestSize);
  if (fix & 4) simfw::PutLe(m, sizeof(KdPacketHeader), kKdFuzzApis[api % std::size(kKdFuzzApis)], 4);
  KdAimRequest(m);
  if (fix & 1) {
    simfw::PutLe(m, 0, kKdDataLeader, 4);
    simfw::PutLe(m, 4, kKdPacketStateManipulate, 2);
    simfw::PutLe(m, 6, m.size() - 16, 2);
    if (id) {
      simfw::PutLe(m, 8, *id, 4);
      *id ^= 1;
    }
  }
  if (fix & 2) simfw::PutLe(m, 12, KdChecksum(m.data() + 16, static_cast<UINT32>(m.size() - 16), nullptr, 0), 4);
  return m;
}

// The receive targets start the debugger once a process: its start-up (the controller and
// device set-up, the announcement and the symbols report, each a conversation with the
// host) would otherwise be most of every input's time. After each input everything the
// input can change returns to what it was just after the start (the machine and the
// device model through simfw, the debugger's own records, the processor state, the
// arena, the clock and the console), so that an input's run depends on that input alone
// and a saved input replays alike in a fresh process.
struct KdFuzzStartedDebugger {
  BootDebuggerState debugger;
  ProcessorState processor;
  UINT8 message[sizeof(KdManipulateState)];
  UINT8 data[kDebuggerDataBufferSize];
  uint64_t clock;
};

// The firmware's clock starts here, so that the seconds the transports count run alike.
constexpr EFI_TIME kKdFuzzTime = {2026, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};

inline void KdFuzzPrepareStart() {
  simfw::Reset();
  simfw::SetTime(kKdFuzzTime);
  KdFuzzLoaderImage();
  KdFuzzWritableMemory();
}

inline void KdFuzzSaveStarted(KdFuzzStartedDebugger &s) {
  s.debugger = gBootDebugger;
  s.processor = *GetProcessorState();
  std::memcpy(s.message, DebuggerMessageBuffer(), sizeof s.message);
  std::memcpy(s.data, DebuggerDataBuffer(), sizeof s.data);
  s.clock = simfw::NowNanoseconds();
  simfw::ClearConsole();
  simfw::SaveDebugMachine();
}

inline void KdFuzzRestoreStarted(const KdFuzzStartedDebugger &s) {
  simfw::RestoreDebugMachine();
  gBootDebugger = s.debugger;
  BreakpointTableReset();  // empty after the start, as the start leaves it
  *GetProcessorState() = s.processor;
  std::memcpy(DebuggerMessageBuffer(), s.message, sizeof s.message);
  std::memcpy(DebuggerDataBuffer(), s.data, sizeof s.data);
  simfw::SetTime(kKdFuzzTime);
  simfw::AdvanceClock(s.clock);
  simfw::ClearConsole();
  KdFuzzFillArena();
}

// The same for each transport: its link and its device model (and, for IEEE 1394, the
// debug area the host reaches by DMA).
struct KdFuzzStartedUsb {
  KdFuzzStartedDebugger debugger;
  simfw::SimEhciDebugPort *port;
  UsbLink link;
};

inline void KdFuzzSaveStarted(KdFuzzStartedUsb &s, simfw::SimEhciDebugPort &port) {
  s.port = &port;
  s.link = *gUsbLink;
  KdFuzzSaveStarted(s.debugger);
  port.SaveState();
}

inline void KdFuzzRestoreStarted(const KdFuzzStartedUsb &s) {
  KdFuzzRestoreStarted(s.debugger);
  s.port->RestoreState();
  *gUsbLink = s.link;
}

struct KdFuzzStartedFirewire {
  KdFuzzStartedDebugger debugger;
  simfw::SimOhci1394 *ohci;
  FirewireLink link;
  uint8_t area[kFirewireDebugAreaPages * 4096];
};

inline void KdFuzzSaveStarted(KdFuzzStartedFirewire &s, simfw::SimOhci1394 &ohci) {
  s.ohci = &ohci;
  s.link = gFirewireLink;
  std::memcpy(s.area, s.link.area, sizeof s.area);
  KdFuzzSaveStarted(s.debugger);
  ohci.SaveState();
}

inline void KdFuzzRestoreStarted(const KdFuzzStartedFirewire &s) {
  KdFuzzRestoreStarted(s.debugger);
  s.ohci->RestoreState();
  gFirewireLink = s.link;
  std::memcpy(gFirewireLink.area, s.area, sizeof s.area);
}

// Stops the target at a breakpoint to serve what was queued; a model that finds the target
// waiting with nothing more to say ends it by throwing. The debugger stays started.
template <typename Silence>
void KdFuzzServe(Silence silenceHost) {
  try {
    DebugBreakInstruction();
  } catch (const std::runtime_error &) {
  } catch (const simfw::SystemReset &) {
  }
  silenceHost();
}
