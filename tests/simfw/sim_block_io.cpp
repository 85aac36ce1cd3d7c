// Disks over byte vectors: block I/O and disk I/O for the whole disk and for each GPT
// partition, with the partition table written as real firmware and tools expect it.
#include <cstring>

#include "tests/simfw/sim_state.h"

namespace simfw::detail {
namespace {

// Every device reports this id; a request that carries another gets EFI_MEDIA_CHANGED.
constexpr uint32_t kMediaId = 1;
constexpr size_t kEntryCount = 128;
constexpr size_t kEntrySize = 128;

struct BlockIoRecord {
  EFI_BLOCK_IO_PROTOCOL protocol;  // first, so the protocol pointer is the record's address
  EFI_BLOCK_IO_MEDIA media;
  SimDisk *disk;
  SimBlockDevice *device;
};
// The protocol has to stay the first member here too, because ReadDisk and WriteDisk cast its
// pointer back to the record.
struct DiskIoRecord {
  EFI_DISK_IO_PROTOCOL protocol;
  BlockIoRecord *block;
};

// Checks a device-relative range and moves bytes between the disk and buffer.
EFI_STATUS Transfer(BlockIoRecord *r, uint32_t mediaId, uint64_t offset, UINTN size, void *buffer, bool write) {
  if (mediaId != r->media.MediaId) return EFI_MEDIA_CHANGED;
  // A null buffer is accepted only for a transfer of zero bytes.
  if (!buffer && size) return EFI_INVALID_PARAMETER;
  // Compares the size with what is left after the offset, because offset + size could wrap around.
  // An offset equal to byteCount still passes with size 0.
  if (offset > r->device->byteCount || size > r->device->byteCount - offset) return EFI_INVALID_PARAMETER;
  uint8_t *disk = r->disk->bytes.data() + r->device->firstByte + offset;
  if (write) {
    std::memcpy(disk, buffer, size);
    return EFI_SUCCESS;
  }
  // Logged before the injected error applies, so a read that fails through readError is listed
  // too. Requests refused above are not, and neither are writes.
  r->device->reads.emplace_back(offset, size);
  // Returns before the copy, which leaves the caller's buffer untouched.
  if (EFI_ERROR(r->device->readError)) return r->device->readError;
  std::memcpy(buffer, disk, size);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BlockReset(EFI_BLOCK_IO_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

EFI_STATUS BlockTransfer(EFI_BLOCK_IO_PROTOCOL *self, UINT32 mediaId, EFI_LBA lba, UINTN size, void *buffer,
                         bool write) {
  auto *r = reinterpret_cast<BlockIoRecord *>(self);
  const uint32_t block = r->media.BlockSize;
  // Whole blocks only: 1000 bytes on 512-byte blocks leave 488 over and are refused. This comes
  // before the media id check in Transfer, so a request wrong in both ways reports the size.
  if (size % block) return EFI_BAD_BUFFER_SIZE;
  // Also keeps lba * block within the device, so the product cannot overflow.
  if (lba > r->media.LastBlock) return EFI_INVALID_PARAMETER;
  return Transfer(r, mediaId, lba * block, size, buffer, write);
}
EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL *self, UINT32 mediaId, EFI_LBA lba, UINTN size, void *buffer) {
  return BlockTransfer(self, mediaId, lba, size, buffer, false);
}
EFI_STATUS EFIAPI WriteBlocks(EFI_BLOCK_IO_PROTOCOL *self, UINT32 mediaId, EFI_LBA lba, UINTN size, void *buffer) {
  return BlockTransfer(self, mediaId, lba, size, buffer, true);
}
// Writes go straight into the disk's bytes, so nothing is pending.
EFI_STATUS EFIAPI FlushBlocks(EFI_BLOCK_IO_PROTOCOL *) { return EFI_SUCCESS; }

// Takes any byte offset and size; the block checks of BlockTransfer do not apply.
EFI_STATUS EFIAPI ReadDisk(EFI_DISK_IO_PROTOCOL *self, UINT32 mediaId, UINT64 offset, UINTN size, void *buffer) {
  return Transfer(reinterpret_cast<DiskIoRecord *>(self)->block, mediaId, offset, size, buffer, false);
}
EFI_STATUS EFIAPI WriteDisk(EFI_DISK_IO_PROTOCOL *self, UINT32 mediaId, UINT64 offset, UINTN size, void *buffer) {
  return Transfer(reinterpret_cast<DiskIoRecord *>(self)->block, mediaId, offset, size, buffer, true);
}

// The records keep pointers to the disk and the device, so both must stay at their addresses. The
// disk's bytes are looked up again on each transfer.
SimBlockDevice &NewBlockDevice(SimDisk &disk, uint64_t firstByte, uint64_t byteCount, bool partition,
                               const Bytes &devicePath) {
  auto *device = Keep(std::make_unique<SimBlockDevice>());
  device->handle = NewHandle();
  device->firstByte = firstByte;
  device->byteCount = byteCount;
  auto *block = Keep(std::make_unique<BlockIoRecord>());
  // The last field is the number of the last block, not a count: 1 MiB of 512-byte blocks gives
  // 2047. The device must hold at least one block, or the subtraction wraps.
  block->media = {kMediaId, false, true, partition, false, false, disk.blockSize, 0, byteCount / disk.blockSize - 1};
  block->protocol = {0x00010000, &block->media, BlockReset, ReadBlocks, WriteBlocks, FlushBlocks};
  block->disk = &disk;
  block->device = device;
  auto *diskIo = Keep(std::make_unique<DiskIoRecord>());
  diskIo->protocol = {0x00010000, ReadDisk, WriteDisk};
  diskIo->block = block;
  // Block I/O, disk I/O and the device path share one handle, so a client that finds one can open
  // the others on it.
  InstallProtocol(device->handle, EFI_BLOCK_IO_PROTOCOL_GUID, &block->protocol);
  InstallProtocol(device->handle, EFI_DISK_IO_PROTOCOL_GUID, &diskIo->protocol);
  InstallProtocol(device->handle, EFI_DEVICE_PATH_PROTOCOL_GUID, KeepBytes(devicePath));
  return *device;
}

template <typename T>
void Put(uint8_t *at, T value) {
  // Copied rather than assigned because the target can be unaligned: the MBR entry's first LBA is
  // at byte 446 + 8 = 454. Values are written in the host's byte order.
  std::memcpy(at, &value, sizeof value);
}

// Rounded up to whole blocks: the 16384 bytes of entries take 32 blocks of 512 bytes or 4 of 4096.
size_t EntryBlocks(uint32_t blockSize) { return (kEntryCount * kEntrySize + blockSize - 1) / blockSize; }

// One GPT header and its entry array, at headerLba and entriesLba.
void WriteGptCopy(SimDisk &disk, uint64_t headerLba, uint64_t alternateLba, uint64_t entriesLba, const Bytes &entries) {
  const uint64_t lastLba = disk.bytes.size() / disk.blockSize - 1;
  // Block 0 holds the MBR and block 1 the header, then come the entries: 2 + 32 = 34 with 512-byte
  // blocks.
  const uint64_t firstUsable = 2 + EntryBlocks(disk.blockSize);
  uint8_t *h = disk.bytes.data() + headerLba * disk.blockSize;
  // Clears the reserved fields and the header's own CRC field, which must be zero while that CRC
  // is computed.
  std::memset(h, 0, disk.blockSize);
  std::memcpy(h, "EFI PART", 8);
  Put<uint32_t>(h + 8, 0x00010000);
  Put<uint32_t>(h + 12, 92);
  Put<uint64_t>(h + 24, headerLba);
  Put<uint64_t>(h + 32, alternateLba);
  Put<uint64_t>(h + 40, firstUsable);
  // The last usable block. On a disk of 2048 blocks it is 2047 - 34 + 1 = 2014, just before the
  // backup entries at 2047 - 32 = 2015.
  Put<uint64_t>(h + 48, lastLba - firstUsable + 1);
  std::memcpy(h + 56, disk.diskGuid, 16);
  Put<uint64_t>(h + 72, entriesLba);
  Put<uint32_t>(h + 80, kEntryCount);
  Put<uint32_t>(h + 84, kEntrySize);
  Put<uint32_t>(h + 88, Crc32(entries.data(), entries.size()));
  // Has to be the last header field written, because the 92 bytes it covers include the CRC of the
  // entries at offset 88.
  Put<uint32_t>(h + 16, Crc32(h, 92));
  std::memcpy(disk.bytes.data() + entriesLba * disk.blockSize, entries.data(), entries.size());
}

// Rebuilds the MBR and both GPT copies from disk.table, so it can run again after each added
// partition. The table must hold no more than kEntryCount partitions.
void WriteGpt(SimDisk &disk) {
  const uint64_t blocks = disk.bytes.size() / disk.blockSize;
  const uint64_t lastLba = blocks - 1;
  // Protective MBR: one partition of type 0xEE over the whole disk.
  uint8_t *mbr = disk.bytes.data();
  std::memset(mbr, 0, 512);
  uint8_t *entry = mbr + 446;
  entry[1] = 0x00;
  entry[2] = 0x02;
  entry[4] = 0xEE;
  entry[5] = entry[6] = entry[7] = 0xFF;
  Put<uint32_t>(entry + 8, 1);
  // The MBR field has 32 bits, so the size of a larger disk is capped.
  Put<uint32_t>(entry + 12, static_cast<uint32_t>(std::min<uint64_t>(blocks - 1, 0xFFFFFFFFu)));
  mbr[510] = 0x55;
  mbr[511] = 0xAA;

  Bytes entries(kEntryCount * kEntrySize, 0);
  for (size_t i = 0; i < disk.table.size(); ++i) {
    const GptPartition &p = disk.table[i];
    uint8_t *e = entries.data() + i * kEntrySize;
    std::memcpy(e, p.typeGuid, 16);
    std::memcpy(e + 16, p.uniqueGuid, 16);
    Put<uint64_t>(e + 32, p.firstLba);
    Put<uint64_t>(e + 40, p.lastLba);
    // At most 36 UTF-16 units fit, which fills the entry to its end at byte 128; a shorter name is
    // followed by zeros.
    for (size_t k = 0; k < p.name.size() && k < 36; ++k) Put<uint16_t>(e + 56 + 2 * k, p.name[k]);
  }
  const uint64_t backupEntries = lastLba - EntryBlocks(disk.blockSize);
  // Each header names the other as its alternate. The primary's entries follow its header, while
  // the backup's come just before it at the end of the disk.
  WriteGptCopy(disk, 1, lastLba, 2, entries);
  WriteGptCopy(disk, lastLba, 1, backupEntries, entries);
}

}  // namespace
}  // namespace simfw::detail

namespace simfw {

uint32_t Crc32(const uint8_t *data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // The subtraction turns the low bit into a mask of all ones or all zeros, so the polynomial is
    // applied only when that bit is set.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  // With no data the initial value is simply inverted, so the result is 0.
  return ~crc;
}

// The disk must have room for both GPT copies: with 512-byte blocks that is 34 blocks at the front
// and 33 at the end.
SimDisk &AddDisk(const Bytes &devicePath, uint64_t blockCount, uint32_t blockSize) {
  auto *disk = Keep(std::make_unique<SimDisk>());
  disk->bytes.assign(blockCount * blockSize, 0);
  disk->blockSize = blockSize;
  disk->devicePath = devicePath;
  // The same fixed GUID, bytes 0xD0 to 0xDF, for each disk, which keeps the images repeatable.
  for (int i = 0; i < 16; ++i) disk->diskGuid[i] = static_cast<uint8_t>(0xD0 + i);
  disk->whole = &detail::NewBlockDevice(*disk, 0, disk->bytes.size(), false, devicePath);
  detail::WriteGpt(*disk);
  return *disk;
}

Bytes SimDisk::PartitionDevicePath(size_t number) const {
  // Partition numbers start at 1; at() throws for 0 or for a number past the table.
  const GptPartition &p = table.at(number - 1);
  DevicePathBuilder path;
  path.bytes.assign(devicePath.begin(), devicePath.end() - 4);  // without the end node
  path.HardDrive(static_cast<uint32_t>(number), p.firstLba, p.lastLba - p.firstLba + 1, p.uniqueGuid);
  return path.End();
}

SimBlockDevice &SimDisk::AddPartition(const GptPartition &partition) {
  // Comes first because WriteGpt writes the table as it stands, and its new size is the
  // partition's number in the device path.
  table.push_back(partition);
  detail::WriteGpt(*this);
  const uint64_t first = partition.firstLba * blockSize;
  // lastLba is inclusive: blocks 40 to 47 of 512 bytes start at byte 20480 and span 8 * 512 =
  // 4096.
  const uint64_t count = (partition.lastLba - partition.firstLba + 1) * blockSize;
  SimBlockDevice &device = detail::NewBlockDevice(*this, first, count, true, PartitionDevicePath(table.size()));
  partitions.push_back(&device);
  return device;
}

}  // namespace simfw
