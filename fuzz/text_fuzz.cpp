// Formatter, conversions and parsers on arbitrary input: every write stays inside the
// exact-size buffers given (ASan watches their bounds), every read inside the input.
#include <cstdint>
#include <cstring>
#include <vector>

#include "firmware/format.h"
#include "firmware/text.h"

namespace {

// Every argument slot points at text that is valid as 8-bit and as 16-bit text, so any
// conversion the format asks for reads something real; the slots a '*' takes hold a width
// from the input instead (a pointer there would ask for a width of millions of columns).
const char16_t kArgText[] = u"ab";
constexpr size_t kSlots = 64;

// Marks the slots the formatter reads as widths, following its grammar.
void PlaceWidths(const char *format, const uint8_t *widths, size_t widthCount, uintptr_t (&slots)[kSlots]) {
  size_t slot = 0, used = 0;
  for (const char *p = format; *p && slot < kSlots; ++p) {
    if (*p != '%') continue;
    bool wide = false;
    for (++p; *p; ++p) {
      if (*p == 'l' || *p == 'L')
        wide = true;
      else if (*p == '*') {
        const uint8_t w = used < widthCount ? widths[used++] : 0;
        // Mostly small widths; now and then one far past any buffer.
        if (slot < kSlots) slots[slot] = (w & 0x80) ? 0x7FFFFF00u | w : w % 40;
        ++slot;
      } else if (!(*p == '-' || *p == '+' || *p == ' ' || *p == ',' || (*p >= '0' && *p <= '9')))
        break;
    }
    if (!*p) break;
    switch (*p) {
      case 's':
      case 'a':
      case 'S':
      case 'c':
        slot += 1;
        break;
      case 'd':
      case 'x':
      case 'X':
        slot += wide ? 2 : 1;
        break;
      default:
        break;
    }
  }
}

void FuzzFormat(const uint8_t *data, size_t size) {
  if (size < 1) return;
  const size_t outSize = 1 + data[0] % 300;
  ++data, --size;
  // Each format character consumes at most one argument slot, so 64 slots cover 64 characters.
  const size_t formatLength = std::min<size_t>(size, 64);
  std::vector<char> format(data, data + formatLength);
  format.push_back(0);
  uintptr_t slots[kSlots];
  for (uintptr_t &slot : slots) slot = reinterpret_cast<uintptr_t>(kArgText);
  PlaceWidths(format.data(), data + formatLength, size - formatLength, slots);
  auto *out = new CHAR8[outSize];
#define S8(i) slots[i], slots[i + 1], slots[i + 2], slots[i + 3], slots[i + 4], slots[i + 5], slots[i + 6], slots[i + 7]
  const UINTN n =
      FormatString(out, outSize, format.data(), S8(0), S8(8), S8(16), S8(24), S8(32), S8(40), S8(48), S8(56));
#undef S8
  if (n < 1 || n > outSize || out[n - 1] != 0) __builtin_trap();
  delete[] out;
}

void FuzzConversions(const uint8_t *data, size_t size) {
  if (size < 1) return;
  const size_t capacity = 1 + data[0] % 64;
  ++data, --size;
  auto *wideOut = new CHAR16[capacity];
  (void)Utf8ToUtf16(reinterpret_cast<const CHAR8 *>(data), size, wideOut, capacity);
  if (wideOut[capacity - 1] != 0) __builtin_trap();
  delete[] wideOut;

  const size_t units = size / 2;
  auto *wide = new CHAR16[units ? units : 1];
  std::memcpy(wide, data, units * 2);
  auto *narrow = new CHAR8[capacity];
  (void)Utf16ToUtf8(wide, units, narrow, capacity);
  if (narrow[capacity - 1] != 0) __builtin_trap();
  (void)Utf16ToNarrow(wide, units, narrow, capacity);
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
    case 0:
      FuzzFormat(data + 1, size - 1);
      break;
    case 1:
      FuzzConversions(data + 1, size - 1);
      break;
    case 2:
      FuzzParsers(data + 1, size - 1);
      break;
  }
  return 0;
}
