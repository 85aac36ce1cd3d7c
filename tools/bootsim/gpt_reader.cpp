// GPT reading for disk images: every field that sizes a read is checked against the image
// first, so a damaged table is refused and never read past.
#include <cstring>

#include "tests/simfw/simfw.h"
#include "tools/bootsim/disk_image.h"

namespace bootsim {
namespace {

// Reads the primary partition table from block 1 of a disk image and recognises FAT boot sectors.
// ReadGpt goes from the image size to the header, its CRC, the array bounds and the array CRC, and
// each step relies on the one before it. The table is filled only after both CRCs match, though a
// bad partition range can still leave earlier entries in it.
constexpr uint64_t kBlock = 512;

uint64_t Le(const uint8_t *p, size_t size) {
  uint64_t v = 0;
  for (size_t i = size; i-- > 0;) v = v << 8 | p[i];
  return v;
}

}  // namespace

bool ReadGpt(const Bytes &disk, GptTable *table, std::string *error) {
  *table = {};
  if (disk.size() < 3 * kBlock || disk.size() % kBlock) {
    *error = "not a disk image of 512-byte blocks with room for a GPT";
    return false;
  }
  const uint64_t blocks = disk.size() / kBlock;
  const uint8_t *h = disk.data() + kBlock;
  if (std::memcmp(h, "EFI PART", 8) != 0) {
    *error = "no GPT header in block 1";
    return false;
  }
  const uint64_t headerSize = Le(h + 12, 4);
  if (headerSize < 92 || headerSize > kBlock) {
    *error = "the GPT header size is not between 92 and 512";
    return false;
  }
  uint8_t header[kBlock];
  std::memcpy(header, h, headerSize);
  // The header's CRC is computed with its own field taken as zero, hence the copy.
  std::memset(header + 16, 0, 4);
  if (simfw::Crc32(header, headerSize) != Le(h + 16, 4)) {
    *error = "the GPT header's CRC does not match";
    return false;
  }
  const uint64_t entriesLba = Le(h + 72, 8), count = Le(h + 80, 4), entrySize = Le(h + 84, 4);
  // The start block is tested before it is subtracted, so the difference cannot wrap, and the cap
  // on count keeps the product within 64 bits.
  if (entrySize < 128 || entrySize % 8 || count > 4096 || entriesLba >= blocks ||
      count * entrySize > (blocks - entriesLba) * kBlock) {
    *error = "the GPT entry array does not fit the disk";
    return false;
  }
  const uint8_t *entries = disk.data() + entriesLba * kBlock;
  if (simfw::Crc32(entries, count * entrySize) != Le(h + 88, 4)) {
    *error = "the GPT entry array's CRC does not match";
    return false;
  }
  std::memcpy(table->diskGuid, h + 56, 16);
  static const uint8_t kUnused[16] = {};
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t *e = entries + i * entrySize;
    if (std::memcmp(e, kUnused, 16) == 0) continue;
    GptEntry entry;
    // Unused slots still count: an entry at index 2 is partition 3 even when the slots before it
    // are empty.
    entry.number = static_cast<uint32_t>(i + 1);
    std::memcpy(entry.typeGuid, e, 16);
    std::memcpy(entry.uniqueGuid, e + 16, 16);
    entry.firstLba = Le(e + 32, 8);
    entry.lastLba = Le(e + 40, 8);
    if (entry.firstLba > entry.lastLba || entry.lastLba >= blocks) {
      *error = "GPT partition " + std::to_string(i + 1) + " lies outside the disk";
      return false;
    }
    // The 36 units from byte 56 end at byte 128, the smallest entry size accepted above.
    for (size_t k = 0; k < 36; ++k) {
      const auto unit = static_cast<char16_t>(Le(e + 56 + 2 * k, 2));
      if (!unit) break;
      entry.name.push_back(unit);
    }
    table->entries.push_back(entry);
  }
  return true;
}

bool IsFatVolume(const Bytes &disk, uint64_t offset) {
  // Comparing the remaining bytes avoids adding to offset, which could overflow.
  if (offset > disk.size() || disk.size() - offset < kBlock) return false;
  const uint8_t *b = disk.data() + offset;
  if (b[510] != 0x55 || b[511] != 0xAA) return false;
  return std::memcmp(b + 54, "FAT1", 4) == 0 || std::memcmp(b + 82, "FAT32", 5) == 0;
}

}  // namespace bootsim
