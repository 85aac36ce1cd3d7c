#include "e2e/testkernel/memory.h"

bool Mapped(uint64_t address, uint64_t length) {
  const uint64_t end = address + length;
  if (end < address) return false;
  if (end <= kMappedSize) return true;
  return address >= kKernelWindow && end - kKernelWindow <= kMappedSize;
}

bool BytesEqual(const void *a, const void *b, size_t length) { return memcmp(a, b, length) == 0; }

size_t TextLength(const char *text, size_t limit) {
  size_t n = 0;
  while (n < limit && text[n]) ++n;
  return n;
}

bool TextEqual(const char *a, const char *b) {
  for (; *a && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

// The compiler may call these for copies and fills of records; kept out of its reach so
// that it cannot turn the loops back into calls of themselves.
extern "C" __attribute__((no_builtin)) void *memcpy(void *to, const void *from, size_t length) {
  uint8_t *t = static_cast<uint8_t *>(to);
  const uint8_t *f = static_cast<const uint8_t *>(from);
  for (size_t i = 0; i < length; ++i) t[i] = f[i];
  return to;
}

extern "C" __attribute__((no_builtin)) void *memset(void *to, int value, size_t length) {
  uint8_t *t = static_cast<uint8_t *>(to);
  for (size_t i = 0; i < length; ++i) t[i] = static_cast<uint8_t>(value);
  return to;
}

extern "C" __attribute__((no_builtin)) int memcmp(const void *a, const void *b, size_t length) {
  const uint8_t *x = static_cast<const uint8_t *>(a);
  const uint8_t *y = static_cast<const uint8_t *>(b);
  for (size_t i = 0; i < length; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}
