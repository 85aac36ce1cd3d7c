/*
 * Computes the checksum bit by bit, without a lookup table.
 */
#include "e2e/testkernel/crc32.h"

namespace {

uint32_t Crc32Byte(uint32_t crc, uint8_t byte) {
  crc ^= byte;
  // 0u - (crc & 1) is all ones when the bit shifted out is 1 and zero otherwise, so the polynomial
  // is applied without a branch.
  for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  return crc;
}

}  // namespace

uint32_t Crc32(const void *bytes, size_t length) {
  const uint8_t *b = static_cast<const uint8_t *>(bytes);
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) crc = Crc32Byte(crc, b[i]);
  return ~crc;
}

uint32_t TableHeaderCrc32(const uint8_t *table, uint32_t headerSize) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < headerSize; ++i) crc = Crc32Byte(crc, i >= 16 && i < 20 ? 0 : table[i]);
  return ~crc;
}
