/*
 * Formats text, numbers and GUIDs straight to the debug port, with no line buffer in between. Each
 * piece goes out through PutChar at once, so output order is call order. A line left open by
 * LineBegin therefore runs into whatever is printed next until LineEnd is called.
 */
#include "e2e/testkernel/debug_console.h"

#include "e2e/qemu_debug_ports.h"

namespace {

void PutChar(char c) { DebugConsolePutByte(static_cast<uint8_t>(c)); }

constexpr char kDigits[] = "0123456789ABCDEF";

void PutEscaped(uint32_t c) {
  if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
    PutChar(static_cast<char>(c));
    return;
  }
  PutText("\\x");
  // Four digits are used only above 0xFF: 0xE9 becomes \xE9 and 0x20AC becomes \x20AC.
  PutHex(c, c > 0xFF ? 4 : 2);
}

}  // namespace

void LineBegin(const char *tag) {
  PutText("KERNEL: ");
  PutText(tag);
}

void LineEnd() { PutChar('\n'); }

void PutText(const char *text) {
  for (; *text; ++text) PutChar(*text);
}

void PutQuoted(const char *text, size_t limit) {
  PutChar('"');
  // The cast stops a byte from 0x80 up being sign-extended, which would print it with more than
  // two digits.
  for (size_t i = 0; i < limit && text[i]; ++i) PutEscaped(static_cast<uint8_t>(text[i]));
  PutChar('"');
}

void PutQuotedUcs2(const uint16_t *text, size_t limit) {
  PutChar('"');
  for (size_t i = 0; i < limit && text[i]; ++i) PutEscaped(text[i]);
  PutChar('"');
}

void PutHex(uint64_t value, int digits) {
  char buffer[16];
  int n = 0;
  // The digit is stored before the test, so zero still prints as one digit.
  do {
    buffer[n++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value && n < 16);
  // PutHex(0xAB, 4) has n = 2 and prints 00AB; a value wider than digits is printed in full.
  for (int i = n; i < digits && i < 16; ++i) PutChar('0');
  while (n) PutChar(buffer[--n]);
}

void PutHex0x(uint64_t value) {
  PutText("0x");
  PutHex(value, 16);
}

void PutDecimal(uint64_t value) {
  // The largest 64-bit value, 18446744073709551615, has exactly 20 digits.
  char buffer[20];
  int n = 0;
  do {
    buffer[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  while (n) PutChar(buffer[--n]);
}

void PutHexBytes(const void *bytes, size_t length) {
  const uint8_t *b = static_cast<const uint8_t *>(bytes);
  for (size_t i = 0; i < length; ++i) PutHex(b[i], 2);
}

void PutGuid(const void *guid) {
  const uint8_t *g = static_cast<const uint8_t *>(guid);
  // The first three groups are numbers stored least significant byte first.
  PutHex(g[0] | g[1] << 8 | g[2] << 16 | static_cast<uint32_t>(g[3]) << 24, 8);
  PutChar('-');
  PutHex(g[4] | g[5] << 8, 4);
  PutChar('-');
  PutHex(g[6] | g[7] << 8, 4);
  PutChar('-');
  PutHexBytes(g + 8, 2);
  PutChar('-');
  PutHexBytes(g + 10, 6);
}

void PutField(const char *name) {
  PutChar(' ');
  PutText(name);
  PutChar('=');
}

void ReportLine(const char *text) {
  LineBegin(text);
  LineEnd();
}
