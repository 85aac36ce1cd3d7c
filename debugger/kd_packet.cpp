#include "debugger/kd_protocol.h"

namespace {

UINT32 ByteSum(const void *bytes, UINT32 length) {
  UINT32 sum = 0;
  const auto *p = static_cast<const UINT8 *>(bytes);
  for (UINT32 i = 0; p && i < length; ++i) sum += p[i];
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
