// Volume headers of the root file system, as they stand at byte 1024 of a volume, and
// writes into a simulated disk's devices.
#include <cstring>
#include <stdexcept>

#include "tests/simfw/sim_state.h"

namespace simfw {
namespace {

// Builds volume headers in zeroed buffers and copies bytes into a device's part of its disk.
// Multi-byte numbers go through this big-endian writer, so 0x1234 in two bytes is stored as 0x12,
// 0x34; it does not grow the buffer, which must already have room.
void PutBe(Bytes &bytes, size_t offset, uint64_t value, size_t size) {
  for (size_t i = 0; i < size; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
}

}  // namespace

Bytes VolumeHeader(const std::string &signature, const Bytes &volumeIdentifier) {
  // The copies below take exactly 2 and 8 bytes, so other lengths are refused first.
  if (signature.size() != 2 || volumeIdentifier.size() != 8) throw std::invalid_argument("VolumeHeader");
  Bytes header(kVolumeHeaderSize, 0);
  std::memcpy(&header[0], signature.data(), 2);
  std::memcpy(&header[0x68], volumeIdentifier.data(), 8);
  return header;
}

Bytes WrapperVolumeHeader(uint16_t firstAllocationSector, uint32_t allocationBlockSize, uint16_t embeddedStartBlock,
                          const std::string &embeddedSignature) {
  if (embeddedSignature.size() != 2) throw std::invalid_argument("WrapperVolumeHeader");
  Bytes header(kVolumeHeaderSize, 0);
  header[0] = 'B';
  header[1] = 'D';
  PutBe(header, 0x14, allocationBlockSize, 4);
  PutBe(header, 0x1C, firstAllocationSector, 2);
  std::memcpy(&header[0x7C], embeddedSignature.data(), 2);
  PutBe(header, 0x7E, embeddedStartBlock, 2);
  return header;
}

uint64_t EmbeddedVolumeOffset(uint16_t firstAllocationSector, uint32_t allocationBlockSize,
                              uint16_t embeddedStartBlock) {
  // Both products are widened to 64 bits before multiplying. Sector 16, block size 4096 and start
  // block 10 give 8192 + 40960 = 49152.
  return static_cast<uint64_t>(firstAllocationSector) * 512 +
         static_cast<uint64_t>(embeddedStartBlock) * allocationBlockSize;
}

void WriteDevice(SimDisk &disk, const SimBlockDevice &device, uint64_t offset, const Bytes &bytes) {
  // Checking the offset first keeps the subtraction from wrapping. On a 1000-byte device, 10 bytes
  // at offset 990 fit and 11 throw.
  if (offset > device.byteCount || bytes.size() > device.byteCount - offset)
    throw std::out_of_range("WriteDevice: past the device's end");
  std::memcpy(disk.bytes.data() + device.firstByte + offset, bytes.data(), bytes.size());
}

}  // namespace simfw
