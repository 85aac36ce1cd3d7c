/*
 * Parses decimal, hexadecimal and UUID text without allocating. The number parsers skip leading
 * blanks and stop at the first character that is no digit, giving 0 when there is none; the UUID
 * parser demands a fixed layout instead.
 */
#include "firmware/text.h"

namespace {

bool IsBlank(CHAR8 c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int HexDigitValue(CHAR8 c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Overflow wraps, so the arithmetic is done unsigned.
UINT64 ParseSignedDecimal(const CHAR8 *text) {
  while (IsBlank(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  UINT64 value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + static_cast<UINT64>(*text - '0');
  return negative ? 0 - value : value;
}

}  // namespace

// Keeps the low 32 bits of the 64-bit result, so "4294967297" gives 1.
INT32 ParseDecimal32(const CHAR8 *text) { return static_cast<INT32>(static_cast<UINT32>(ParseSignedDecimal(text))); }

INT64 ParseDecimal64(const CHAR8 *text) { return static_cast<INT64>(ParseSignedDecimal(text)); }

// Returns the position after the last digit so the caller can go on from there: "0x1F,2" stores
// 0x1F and returns ",2". Beyond 16 significant digits the upper ones are shifted out.
const CHAR8 *ParseHex64(const CHAR8 *text, UINT64 *valueOut) {
  while (IsBlank(*text)) ++text;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
  UINT64 value = 0;
  for (int d; (d = HexDigitValue(*text)) >= 0; ++text) value = (value << 4) | static_cast<UINT64>(d);
  if (valueOut) *valueOut = value;
  return text;
}

bool ParseUuidString(const CHAR8 *text, UINT8 uuidOut[16]) {
  UINTN length = 0;
  while (length <= 36 && text[length]) ++length;
  // The scan stops at 37, enough to tell a longer text apart. A rejected text leaves uuidOut
  // untouched.
  if (length != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
  UINTN nibble = 0;
  for (UINTN i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    int d = HexDigitValue(text[i]);
    if (d < 0) d = 0;
    // nibble counts digits without the dashes; the even one assigns the whole byte, so it must
    // come before the odd one is merged in: "1" then "2" gives 0x10, then 0x12.
    if (nibble % 2 == 0)
      uuidOut[nibble / 2] = static_cast<UINT8>(d << 4);
    else
      uuidOut[nibble / 2] |= static_cast<UINT8>(d);
    ++nibble;
  }
  return true;
}
