// Slice selection over arbitrary files, through a memory file over a pool block exactly as
// long as the file. A selected image must leave the file positioned at its start; a
// kernel-cache container at 0 with the outputs untouched.
#include <cstdint>
#include <cstring>

#include "firmware/file.h"
#include "firmware/memory.h"
#include "loader/macho.h"
#include "tests/simfw/simfw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 0x100000) return 0;
  simfw::Reset();
  auto *buffer = static_cast<UINT8 *>(PoolAlloc(size));
  if (!buffer) return 0;
  if (size) std::memcpy(buffer, data, size);
  FileHandle file;
  FileOpenMemory(&file, buffer, static_cast<UINT32>(size));
  constexpr UINT64 kUntouched = 0x5555555555555555ULL;
  UINT64 offset = kUntouched;
  UINT32 sliceSize = 0x55555555;
  const EFI_STATUS status = SelectMachOSlice(&file, &offset, &sliceSize);
  if (status == EFI_SUCCESS) {
    const bool container = size >= 4 && std::memcmp(data, "comp", 4) == 0;
    if (container && (offset != kUntouched || file.position != 0)) __builtin_trap();
    if (!container && (offset == kUntouched || file.position != static_cast<UINT32>(offset) || sliceSize == 0))
      __builtin_trap();
  }
  FileClose(&file);
  return 0;
}
