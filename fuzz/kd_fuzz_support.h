// What the boot debugger's fuzz targets share: a loader image to describe, and requests
// kept harmless.
#pragma once
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "debugger/boot_debugger.h"
#include "debugger/x86/trap_entry.h"

#include "debugger/kd_protocol.h"
#include "tests/simfw/simfw.h"

// Requests that write target memory would scribble over the test process's own heap, which
// the target allows by design.
inline bool KdRequestWritesMemory(uint32_t api) {
  return api == kKdWriteVirtualMemory || api == kKdWritePhysicalMemory || api == kKdWriteBreakpoint ||
         api == kKdWriteBreakpointEx;
}

// Turns a memory-writing request in a whole message (header first) into a read.
inline void KdDisarmRequest(simfw::Bytes &message) {
  if (message.size() < sizeof(KdPacketHeader) + 4) return;
  uint32_t api;
  std::memcpy(&api, message.data() + sizeof(KdPacketHeader), 4);
  if (KdRequestWritesMemory(api)) simfw::PutLe(message, sizeof(KdPacketHeader), kKdReadVirtualMemory, 4);
}

// A loader image with just enough PE headers for the module record.
inline void KdFuzzLoaderImage() {
  static uint8_t image[4096];
  std::memset(image, 0, sizeof image);
  image[0] = 'M';
  image[1] = 'Z';
  image[60] = 0x80;
  std::memcpy(image + 0x80, "PE\0\0", 4);
  simfw::LoadedImage()->ImageBase = image;
}

// A message of up to maxLength arbitrary bytes, disarmed; some get the leader, type and byte
// count of a manipulate request (and the id, when one is kept), some a right checksum.
inline simfw::Bytes KdFuzzRequestMessage(FuzzedDataProvider &in, size_t maxLength, uint32_t *id) {
  const uint8_t fix = in.ConsumeIntegral<uint8_t>();
  simfw::Bytes m = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, maxLength));
  if (m.size() < sizeof(KdPacketHeader) + 4) return m;
  KdDisarmRequest(m);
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
