/*
 * Byte-level memory and NUL-terminated string primitives. They take no capacity for the
 * destination except where a count is passed, so room is the caller's to ensure. Copies run from
 * low to high addresses, and only StrDup allocates.
 */
#include "firmware/memory.h"
#include "firmware/text.h"

void *MemCopy(void *dst, const void *src, UINTN n) {
  auto *d = static_cast<UINT8 *>(dst);
  const auto *s = static_cast<const UINT8 *>(src);
  UINTN i = 0;
  // Whole words where no word reads a byte this copy has already written: the result is
  // the same as the byte loop's, also for a destination that overlaps the source from
  // below. Kernel images go through here, so a byte at a time costs milliseconds.
  if (static_cast<UINTN>(d - s) >= n) {
    // The unsigned difference above wraps to a huge value when dst lies below src, so that overlap
    // gets here too. With dst one byte above src and n = 64, 1 >= 64 fails and the byte loop
    // repeats the first byte throughout.
    for (; n - i >= 4 * sizeof(UINTN); i += 4 * sizeof(UINTN)) {
      UINTN w[4];
      // All four words are loaded before any is stored, since with dst just below src the store
      // overwrites source bytes of this same block.
      __builtin_memcpy(w, s + i, sizeof w);
      __builtin_memcpy(d + i, w, sizeof w);
    }
  }
  for (; i < n; ++i) d[i] = s[i];
  return dst;
}

void *MemFill(void *dst, UINT8 value, UINTN n) {
  auto *d = static_cast<UINT8 *>(dst);
  for (UINTN i = 0; i < n; ++i) d[i] = value;
  return dst;
}

INTN MemCompare(const void *a, const void *b, UINTN n) {
  const auto *x = static_cast<const UINT8 *>(a);
  const auto *y = static_cast<const UINT8 *>(b);
  for (UINTN i = 0; i < n; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

UINTN StrLength(const CHAR8 *text) {
  UINTN n = 0;
  while (text[n]) ++n;
  return n;
}

UINTN WideStrLength(const CHAR16 *wide) {
  UINTN n = 0;
  while (wide[n]) ++n;
  return n;
}

// Compares as unsigned bytes, so 0x80 and up sort after ASCII. The result is the byte difference,
// so test its sign and not for 1 or -1.
INTN StrCompare(const CHAR8 *a, const CHAR8 *b) {
  const auto *x = reinterpret_cast<const UINT8 *>(a);
  const auto *y = reinterpret_cast<const UINT8 *>(b);
  while (*x && *x == *y) ++x, ++y;
  return static_cast<INTN>(*x) - static_cast<INTN>(*y);
}

INTN StrCompareFolded(const CHAR8 *a, const CHAR8 *b, UINTN n) {
  const auto *x = reinterpret_cast<const UINT8 *>(a);
  const auto *y = reinterpret_cast<const UINT8 *>(b);
  for (UINTN i = 0; i < n; ++i) {
    const INTN cx = x[i] | 0x20, cy = y[i] | 0x20;
    if (cx != cy) return cx - cy;
    // Setting bit 0x20 makes a NUL equal to a space, so the raw bytes decide once either string
    // ends; this also stops the loop from reading past the end.
    if (!x[i] || !y[i]) return static_cast<INTN>(x[i]) - static_cast<INTN>(y[i]);
  }
  return 0;
}

CHAR8 *StrCopy(CHAR8 *dst, const CHAR8 *src) {
  UINTN i = 0;
  do dst[i] = src[i];
  while (src[i++]);
  return dst;
}

CHAR8 *StrAppend(CHAR8 *dst, const CHAR8 *src) {
  StrCopy(dst + StrLength(dst), src);
  return dst;
}

CHAR8 *StrCopyBounded(CHAR8 *dst, const CHAR8 *src, UINTN n) {
  UINTN i = 0;
  for (; i < n && src[i]; ++i) dst[i] = src[i];
  // No NUL is written when src has n or more characters: "abcd" with n = 4 fills dst unterminated.
  // A shorter src gets one NUL and no padding.
  if (i < n) dst[i] = 0;
  return dst;
}

const CHAR8 *StrFind(const CHAR8 *text, const CHAR8 *part) {
  // An empty part matches at the start, even in an empty text, which the loop below would report
  // as not found.
  if (!*part) return text;
  for (; *text; ++text) {
    UINTN i = 0;
    while (part[i] && text[i] == part[i]) ++i;
    if (!part[i]) return text;
  }
  return nullptr;
}

CHAR8 *StrDup(const CHAR8 *text) {
  if (!text) return nullptr;
  // Counts the NUL, so the copy carries its terminator along.
  const UINTN size = StrLength(text) + 1;
  auto *copy = static_cast<CHAR8 *>(PoolAlloc(size));
  if (copy) MemCopy(copy, text, size);
  return copy;
}

void StrReplaceChar(CHAR8 *text, CHAR8 from, CHAR8 to) {
  // The end test follows the step, so even with to as NUL the scan goes on to the original end and
  // splits the text into pieces.
  for (; *text; ++text)
    if (*text == from) *text = to;
}
