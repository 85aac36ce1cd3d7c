/*
 * Dumps memory as tagged hex lines; an empty block still gets its end line.
 */
#include "e2e/testkernel/hex_block.h"

#include "e2e/testkernel/crc32.h"
#include "e2e/testkernel/debug_console.h"

void ReportHexBlock(const char *tag, const void *bytes, size_t length) {
  const uint8_t *b = static_cast<const uint8_t *>(bytes);
  constexpr size_t kLineBytes = 32;
  for (size_t at = 0; at < length; at += kLineBytes) {
    LineBegin(tag);
    PutText(" ");
    PutHex(at, 8);
    PutText(": ");
    // The last line holds what is left: 70 bytes make lines of 32, 32 and 6, at offsets 0, 0x20
    // and 0x40.
    PutHexBytes(b + at, length - at < kLineBytes ? length - at : kLineBytes);
    LineEnd();
  }
  LineBegin(tag);
  PutText(" end");
  PutField("length");
  PutDecimal(length);
  PutField("crc32");
  PutText("0x");
  PutHex(Crc32(bytes, length), 8);
  LineEnd();
}
