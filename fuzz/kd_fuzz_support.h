// What the boot debugger's fuzz targets share: a loader image to describe, and memory the
// host's writes may change.
#pragma once
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "debugger/boot_debugger.h"
#include "debugger/x86/trap_entry.h"

#include "debugger/kd_protocol.h"
#include "tests/simfw/sim_debugger.h"
#include "tests/simfw/simfw.h"
#include "tests/support/fake_pe_image.h"

// Target memory the host's writes may change: requests that write memory or place
// breakpoints are aimed into this arena (a few bytes either side of it too, so that partial
// and refused writes happen), and the firmware's pages, where the loader keeps its own
// records, stay out of reach. The arena is refilled for every input.
constexpr size_t kKdFuzzArenaSize = 3 * 4096;
alignas(4096) inline uint8_t gKdFuzzArena[kKdFuzzArenaSize];

inline void KdFuzzWritableMemory() {
  for (size_t i = 0; i < kKdFuzzArenaSize; ++i) gKdFuzzArena[i] = static_cast<uint8_t>(i * 31 + 7);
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
constexpr uint32_t kKdFuzzApis[] = {
    kKdReadVirtualMemory,  kKdWriteVirtualMemory,  kKdGetContext,          kKdSetContext,
    kKdWriteBreakpoint,    kKdRestoreBreakpoint,   kKdContinue,            kKdReadControlSpace,
    kKdWriteControlSpace,  kKdReadIoSpace,         kKdWriteIoSpace,        kKdReboot,
    kKdContinue2,          kKdReadPhysicalMemory,  kKdWritePhysicalMemory, kKdReadIoSpaceExtended,
    kKdWriteIoSpaceExtended, kKdGetVersion,        kKdWriteBreakpointEx,   kKdRestoreBreakpointEx,
    kKdGetBusData,         kKdSetBusData};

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

// Stops the target at a breakpoint to serve what was queued, then stops the debugger; a
// model that finds the target waiting with nothing more to say ends either by throwing.
template <typename Silence>
void KdFuzzServeAndStop(Silence silenceHost) {
  try {
    DebugBreakInstruction();
  } catch (const std::runtime_error &) {
  } catch (const simfw::SystemReset &) {
  }
  silenceHost();
  try {
    BootDebuggerStop();
  } catch (const std::runtime_error &) {
  }
}
