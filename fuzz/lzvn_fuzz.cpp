// LZVN on arbitrary streams and capacities: the source and the destination are heap
// blocks of exactly their sizes (ASan sees a byte read past the source or written past the
// capacity), and the result must agree with the byte-at-a-time reading of the format.
#include <cstdint>
#include <cstring>
#include <memory>

#include "decompress/decompress.h"
#include "tests/decompress/reference_decoders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const uint32_t capacity = (static_cast<uint32_t>(data[0]) << 8 | data[1]) % 20000;
  const size_t length = size - 2;
  std::unique_ptr<uint8_t[]> source(new uint8_t[length]), out(new uint8_t[capacity]);
  std::memcpy(source.get(), data + 2, length);
  uint32_t produced = 0;
  const EFI_STATUS status = DecompressLzvn(source.get(), static_cast<uint32_t>(length), out.get(), capacity, &produced);
  const ReferenceResult reference = ReferenceLzvn(std::vector<uint8_t>(data + 2, data + size), capacity);
  if ((status == EFI_SUCCESS) != reference.ok) __builtin_trap();
  if (status != EFI_SUCCESS && status != EFI_LOAD_ERROR) __builtin_trap();
  if (status == EFI_SUCCESS) {
    if (produced != reference.output.size() || produced > capacity) __builtin_trap();
    if (produced && std::memcmp(out.get(), reference.output.data(), produced) != 0) __builtin_trap();
  }
  return 0;
}
