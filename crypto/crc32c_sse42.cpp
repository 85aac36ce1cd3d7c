// CRC-32C with the crc32 instruction, four bytes at a time (the widest form in 32-bit mode).
#include "crypto/crc_tables.h"

__attribute__((target("sse4.2"))) UINT32 Crc32cSse42(UINT32 crc, const UINT8 *p, UINTN length) {
  for (; length > 0 && (reinterpret_cast<UINTN>(p) & 3) != 0; --length) crc = __builtin_ia32_crc32qi(crc, *p++);
  for (; length >= 16; length -= 16, p += 16) {
    UINT32 w[4];
    __builtin_memcpy(w, p, 16);
    crc = __builtin_ia32_crc32si(crc, w[0]);
    crc = __builtin_ia32_crc32si(crc, w[1]);
    crc = __builtin_ia32_crc32si(crc, w[2]);
    crc = __builtin_ia32_crc32si(crc, w[3]);
  }
  for (; length >= 4; length -= 4, p += 4) {
    UINT32 w;
    __builtin_memcpy(&w, p, 4);
    crc = __builtin_ia32_crc32si(crc, w);
  }
  for (; length > 0; --length) crc = __builtin_ia32_crc32qi(crc, *p++);
  return crc;
}
