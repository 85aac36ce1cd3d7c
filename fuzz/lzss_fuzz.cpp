// LZSS on arbitrary streams and capacities, with exact-size heap buffers, against the
// ring-buffer reading of the format.
#include <cstdint>
#include <cstring>
#include <memory>

#include "decompress/decompress.h"
#include "tests/decompress/reference_decoders.h"

// The first two bytes set the output capacity and the rest is the stream; the decoder and the
// reference get the same pair, and a differing length or content traps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  // Big-endian, wrapped to 0 through 39999: bytes 0x9C 0x41 read as 40001 and give capacity 1.
  const uint32_t capacity = (static_cast<uint32_t>(data[0]) << 8 | data[1]) % 40000;
  const size_t length = size - 2;
  std::unique_ptr<uint8_t[]> source(new uint8_t[length]), out(new uint8_t[capacity]);
  std::memcpy(source.get(), data + 2, length);
  // A success that leaves this unset then fails the length comparison.
  uint32_t produced = 0xFFFFFFFF;
  // No stream may be refused, not even an empty or cut-off one.
  if (DecompressLzss(source.get(), static_cast<uint32_t>(length), out.get(), capacity, &produced) != EFI_SUCCESS) {
    __builtin_trap();
  }
  const ReferenceResult reference = ReferenceLzss(std::vector<uint8_t>(data + 2, data + size), capacity);
  if (produced != reference.output.size()) __builtin_trap();
  if (produced && std::memcmp(out.get(), reference.output.data(), produced) != 0) __builtin_trap();
  return 0;
}
