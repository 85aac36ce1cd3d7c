#include "crypto/byte_order.h"
#include "debugger/kd_protocol.h"

namespace {

// The byte sum a word at a time: the four bytes of each word go into two 16-bit lanes of
// two bytes each, which hold 128 words before they could carry into each other.
UINT32 ByteSum(const void *bytes, UINT32 length) {
  const auto *p = static_cast<const UINT8 *>(bytes);
  if (!p) return 0;
  UINT32 sum = 0;
  while (length >= 4) {
    UINT32 words = length / 4 < 128 ? length / 4 : 128;
    length -= words * 4;
    UINT32 lanes = 0;
    for (; words; --words, p += 4) {
      const UINT32 w = LoadLe32(p);
      lanes += (w & 0x00FF00FF) + ((w >> 8) & 0x00FF00FF);
    }
    sum += (lanes & 0xFFFF) + (lanes >> 16);
  }
  for (; length; --length) sum += *p++;
  return sum;
}

}  // namespace

UINT32 KdChecksum(const void *message, UINT32 messageLength, const void *data, UINT32 dataLength) {
  return ByteSum(message, messageLength) + ByteSum(data, dataLength);
}

KdPacketHeader KdDataHeader(UINT16 type, UINT32 id, const void *message, UINT32 messageLength, const void *data,
                            UINT32 dataLength) {
  return {kKdDataLeader, type, static_cast<UINT16>(messageLength + dataLength), id,
          KdChecksum(message, messageLength, data, dataLength)};
}

KdPacketHeader KdControlHeader(UINT16 type, UINT32 id) { return {kKdControlLeader, type, 0, id, 0}; }
