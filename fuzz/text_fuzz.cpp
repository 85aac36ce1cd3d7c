// Formatter, conversions and parsers on arbitrary input: every write stays inside the
// exact-size buffers given (ASan watches their bounds), every read inside the input.
#include <cstdint>
#include <cstring>
#include <vector>

#include "firmware/format.h"
#include "firmware/text.h"

namespace {

// Every argument points at text that is valid as 8-bit and as 16-bit text, so any
// conversion the format asks for reads something real.
const char16_t kArgText[] = u"ab";

void FuzzFormat(const uint8_t *data, size_t size) {
  if (size < 1) return;
  const size_t outSize = 1 + data[0] % 300;
  // Each format character consumes at most one argument slot, so 64 slots cover 64 characters.
  std::vector<char> format(data + 1, data + 1 + std::min<size_t>(size - 1, 64));
  format.push_back(0);
  auto *out = new CHAR8[outSize];
  const void *a = kArgText;
#define A8 a, a, a, a, a, a, a, a
  const UINTN n = FormatString(out, outSize, format.data(), A8, A8, A8, A8, A8, A8, A8, A8);
#undef A8
  if (n < 1 || n > outSize || out[n - 1] != 0) __builtin_trap();
  delete[] out;
}

void FuzzConversions(const uint8_t *data, size_t size) {
  if (size < 1) return;
  const size_t capacity = 1 + data[0] % 64;
  ++data, --size;
  auto *wideOut = new CHAR16[capacity];
  Utf8ToUtf16(reinterpret_cast<const CHAR8 *>(data), size, wideOut, capacity);
  if (wideOut[capacity - 1] != 0) __builtin_trap();
  delete[] wideOut;

  const size_t units = size / 2;
  auto *wide = new CHAR16[units ? units : 1];
  std::memcpy(wide, data, units * 2);
  auto *narrow = new CHAR8[capacity];
  Utf16ToUtf8(wide, units, narrow, capacity);
  if (narrow[capacity - 1] != 0) __builtin_trap();
  Utf16ToNarrow(wide, units, narrow, capacity);
  delete[] narrow;
  delete[] wide;
}

void FuzzParsers(const uint8_t *data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back(0);
  ParseDecimal32(text.data());
  ParseDecimal64(text.data());
  UINT64 value = 0;
  const CHAR8 *end = ParseHex64(text.data(), &value);
  if (end < text.data() || end > text.data() + size) __builtin_trap();
  UINT8 uuid[16];
  ParseUuidString(text.data(), uuid);
  StrFind(text.data(), "/runimage=");
  StrCompareFolded(text.data(), "slide=", 6);
  EFI_TIME time{};
  std::memcpy(&time, data, std::min(size, sizeof time));
  EfiTimeToSeconds(&time);
  EfiTimeAddSecond(&time);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  switch (data[0] % 3) {
    case 0: FuzzFormat(data + 1, size - 1); break;
    case 1: FuzzConversions(data + 1, size - 1); break;
    case 2: FuzzParsers(data + 1, size - 1); break;
  }
  return 0;
}
