/*
 * Widens ASCII names to UCS-2 and compares UCS-2 names up to their terminator or a limit,
 * whichever comes first.
 */
#include "e2e/testkernel/ucs2.h"

void AsciiToUcs2(const char *text, uint16_t *out, size_t capacity) {
  size_t n = 0;
  for (; n + 1 < capacity && text[n]; ++n) out[n] = static_cast<uint8_t>(text[n]);
  if (capacity) out[n] = 0;
}

bool Ucs2Equal(const uint16_t *a, const uint16_t *b, size_t limit) {
  for (size_t i = 0; i < limit; ++i) {
    if (a[i] != b[i]) return false;
    if (!a[i]) return true;
  }
  return true;
}
