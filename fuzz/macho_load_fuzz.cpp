// LoadMachO over arbitrary files: the first byte picks the kernel slide (0: none; below
// 128 a given one; from 128 a random one whose draws are that byte, mostly above the
// simulated RAM, so that the commands are also read to find a slide that fits), the rest is
// the file, read through a memory file over a pool block exactly as long as the
// file (ASan sees any read past it). Unallocated simulated RAM is poisoned, so a write
// outside the placed segments is reported too. A successful load is then walked with the
// symbol lookup and the segment and section iterators.
// Seeds: fuzz/seeds/macho_load, kernels from machotool (see tests/loader/machotool_test.cpp)
// behind one slide byte.
#include <cstdint>
#include <cstring>

#include "state/kernel_slide.h"
#include "firmware/file.h"
#include "firmware/memory.h"
#include "firmware/physical.h"
#include "loader/macho.h"
#include "tests/simfw/simfw.h"

namespace {

size_t LivePoolRecords() {
  size_t n = 0;
  for (const PageAllocation *r = MemoryLiveList(); r; r = r->next) n += r->poolPointer != nullptr;
  return n;
}

void WalkPlacedImage(const KernelImageInfo &info) {
  if (info.highVirtual && info.lowVirtual >= info.highVirtual) __builtin_trap();
  if (info.entryPhysical != KernelVirtualToPhysical(info.entryVirtual)) __builtin_trap();
  FindSymbolValue(&info, "_IdlePML4");
  FindSymbolValue(&info, "_start");
  if (!info.textPhysical) return;
  const auto *header = static_cast<const MachOHeader64 *>(PhysToPtr(info.textPhysical));
  UINT64 checksum = 0;
  for (const MachOSegmentCommand64 *s = MachOFirstSegment(header); s; s = MachONextSegment(header, s))
    for (const MachOSection64 *t = MachOFirstSection(s); t; t = MachONextSection(s, t)) checksum += t->addr;
  (void)checksum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 0x200000) return 0;
  simfw::Reset();
  if (data[0] >= 128) {
    simfw::SetProcessorSignature(0x000306A9, true);
    simfw::Cpu().rdrand = {data[0], data[0]};
    SetKernelSlide(true, 0);
  } else if (data[0]) {
    SetKernelSlide(true, 1 + data[0] % 32);  // small slides keep the kernel inside the simulated RAM
  }
  const size_t fileSize = size - 1;
  auto *buffer = static_cast<UINT8 *>(PoolAlloc(fileSize));
  if (!buffer) return 0;
  if (fileSize) std::memcpy(buffer, data + 1, fileSize);
  FileHandle file;
  FileOpenMemory(&file, buffer, static_cast<UINT32>(fileSize));
  KernelImageInfo info = {};
  const EFI_STATUS status = LoadMachO(&file, &info);
  FileClose(&file);
  if (LivePoolRecords() != 0) __builtin_trap();  // the commands buffer and the file are given back
  if (status == EFI_SUCCESS) WalkPlacedImage(info);
  return 0;
}
