// Base64 as the property lists carry it. Each '=' counts as a character worth 0, so a
// padded final group yields trailing zero bytes; consumers compare data with them.
#include "plist/plist_internal.h"

namespace {

// The 6-bit value of an alphabet character; any other character is worth 0.
UINT32 SextetOf(UINT8 c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 0;
}

bool IsBlank(UINT8 c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

UINT32 PlistBase64Decode(const CHAR8 *input, UINTN inputLimit, UINT8 *output, UINTN outputCapacity) {
  const auto *in = reinterpret_cast<const UINT8 *>(input);
  UINTN read = 0, written = 0;
  for (;;) {
    UINT32 sextets[4] = {0, 0, 0, 0};
    UINTN count = 0;
    while (count < 4 && read < inputLimit && in[read]) {
      const UINT8 c = in[read++];
      if (!IsBlank(c)) sextets[count++] = SextetOf(c);
    }
    if (count == 0) break;
    const UINT32 bits = (sextets[0] << 18) | (sextets[1] << 12) | (sextets[2] << 6) | sextets[3];
    const UINT8 bytes[3] = {static_cast<UINT8>(bits >> 16), static_cast<UINT8>(bits >> 8), static_cast<UINT8>(bits)};
    const UINTN produced = count - 1;
    if (produced > outputCapacity - written) break;
    for (UINTN i = 0; i < produced; ++i) output[written++] = bytes[i];
  }
  return static_cast<UINT32>(written);
}
