// What the boot debugger's fuzz targets share: a loader image to describe, and requests
// kept harmless.
#pragma once
#include <cstdint>
#include <cstring>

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
