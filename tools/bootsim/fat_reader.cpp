// A reader of FAT12/16/32 volumes inside a disk image: names (long names where present),
// contents and the modification times exactly as the directory entries hold them, second
// 60 of a leap-second minute included, which a copy to the host's file system would lose.
// Every cluster number and size is checked against the volume before it is followed.
#include <cstring>
#include <cctype>

#include "tools/bootsim/disk_image.h"

namespace bootsim {
namespace {

// Turns the raw bytes of one FAT volume into a flat list of folders and files. ReadFatVolume
// checks the boot sector, works out the layout in a Fat value, loads the root folder and passes
// its bytes to ReadFolder, which decodes the 32-byte entries and calls itself for subfolders.
// Contents come from Fat::Chain, which follows Fat::Next from cluster to cluster; both rely on the
// layout fields, so those must be set first. A failure at any depth ends the whole walk with a
// reason in error, and files may then hold part of the list.
constexpr size_t kEntrySize = 32;
constexpr int kMaxDepth = 32;
constexpr int16_t kUnspecifiedTimeZone = 0x07FF;

// Builds a little-endian number from its highest byte down, so 34 12 gives 0x1234. The result
// holds at most four bytes, and the caller must know that size bytes exist at p.
uint32_t Le(const uint8_t *p, size_t size) {
  uint32_t v = 0;
  for (size_t i = size; i-- > 0;) v = v << 8 | p[i];
  return v;
}

// Offsets and sizes are in bytes, the offsets counted from the start of the volume. The volume
// bytes are borrowed and must outlive this value.
struct Fat {
  const uint8_t *volume = nullptr;
  uint64_t volumeBytes = 0;
  uint32_t bytesPerSector = 0, sectorsPerCluster = 0, clusterBytes = 0;
  uint64_t fatOffset = 0, fatBytes = 0;
  uint64_t rootOffset = 0, rootBytes = 0;  // FAT12/16: the fixed root folder
  uint64_t dataOffset = 0;
  // Data clusters are numbered from 2, so the valid numbers run from 2 to clusterCount + 1.
  uint32_t clusterCount = 0;
  int bits = 0;  // 12, 16 or 32
  uint32_t rootCluster = 0;

  // The next cluster, or 0 at the end of the chain or on a bad link.
  uint32_t Next(uint32_t cluster) const {
    uint64_t at = 0;
    uint32_t v = 0, end = 0;
    if (bits == 12) {
      // FAT12 packs two entries into three bytes. Cluster 4 starts at byte 6 and takes the low 12
      // bits read there; cluster 5 starts at byte 7 and takes the high 12.
      at = cluster + cluster / 2;
      if (at + 2 > fatBytes) return 0;
      v = Le(volume + fatOffset + at, 2);
      v = cluster & 1 ? v >> 4 : v & 0xFFF;
      end = 0xFF8;
    } else if (bits == 16) {
      at = 2ull * cluster;
      if (at + 2 > fatBytes) return 0;
      v = Le(volume + fatOffset + at, 2);
      end = 0xFFF8;
    } else {
      at = 4ull * cluster;
      if (at + 4 > fatBytes) return 0;
      // The top four bits of a FAT32 entry are reserved and not part of the cluster number.
      v = Le(volume + fatOffset + at, 4) & 0x0FFFFFFF;
      end = 0x0FFFFFF8;
    }
    // A free, bad or out-of-range link looks like a normal end to the caller. For a file, Chain
    // still notices when the bytes fall short of the size; a folder simply ends there.
    if (v >= end || v < 2 || v >= clusterCount + 2) return 0;
    return v;
  }

  // The bytes of a chain, at most limit of them (files) or all (folders: limit 0).
  bool Chain(uint32_t first, uint64_t limit, Bytes *out, std::string *error) const {
    out->clear();
    uint32_t cluster = first;
    // A chain without repeats has no more than clusterCount clusters, so a higher step count
    // proves a loop. Folders have no size to stop at and would otherwise grow without end.
    for (uint32_t steps = 0; cluster; ++steps) {
      if (cluster < 2 || cluster >= clusterCount + 2 || steps > clusterCount) {
        *error = "a cluster chain leaves the volume or loops";
        return false;
      }
      const uint64_t at = dataOffset + uint64_t(cluster - 2) * clusterBytes;
      if (at + clusterBytes > volumeBytes) {
        *error = "a cluster lies past the end of the volume";
        return false;
      }
      out->insert(out->end(), volume + at, volume + at + clusterBytes);
      // With 4096-byte clusters and a limit of 5000, the loop stops after two clusters, or 8192
      // bytes, and the resize below cuts off the unused tail of the last one.
      if (limit && out->size() >= limit) break;
      cluster = Next(cluster);
    }
    if (limit && out->size() < limit) {
      *error = "a file is longer than its cluster chain";
      return false;
    }
    if (limit) out->resize(limit);
    return true;
  }
};

// Unpacks the bit fields without normalising them. The time 0x6C3E gives hour 13, minute 33 and a
// stored 30, which doubles to second 60 and is kept.
EFI_TIME FatTime(uint32_t date, uint32_t time) {
  EFI_TIME t{};
  t.Year = static_cast<UINT16>(1980 + (date >> 9));
  t.Month = static_cast<UINT8>((date >> 5) & 15);
  t.Day = static_cast<UINT8>(date & 31);
  t.Hour = static_cast<UINT8>(time >> 11);
  t.Minute = static_cast<UINT8>((time >> 5) & 63);
  t.Second = static_cast<UINT8>((time & 31) * 2);
  t.TimeZone = kUnspecifiedTimeZone;
  return t;
}

// The 8.3 name with the lower-case flags other systems set for all-lower-case names.
std::string ShortName(const uint8_t *e) {
  auto part = [](const uint8_t *p, size_t n, bool lower) {
    std::string s(reinterpret_cast<const char *>(p), n);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    if (lower)
      for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // Two separate bits of byte 12 lower the base name and the extension, so one can be lower case
  // while the other stays upper case.
  std::string name = part(e, 8, e[12] & 0x08);
  // A first byte of 0xE5 marks a deleted entry, so a name that really begins with it is stored
  // with 0x05 instead.
  if (name.size() && name[0] == 0x05) name[0] = static_cast<char>(0xE5);
  const std::string ext = part(e + 8, 3, e[12] & 0x10);
  return ext.empty() ? name : name + "." + ext;
}

std::string Utf8(const std::u16string &s) {
  std::string out;
  for (char16_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 63)));
    } else {
      out.push_back(static_cast<char>(0xE0 | c >> 12));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 63)));
      out.push_back(static_cast<char>(0x80 | (c & 63)));
    }
  }
  return out;
}

// The prefix is the folder's own volume path, empty for the root. The depth limit also ends the
// recursion when a damaged folder points back to one of its ancestors. error must be empty on
// entry, because the file branch tests it to tell two failures apart.
bool ReadFolder(const Fat &fat, const Bytes &entries, const std::string &prefix, int depth,
                std::vector<HostFile> *files, std::string *error) {
  if (depth > kMaxDepth) {
    *error = "folders nest deeper than " + std::to_string(kMaxDepth);
    return false;
  }
  std::u16string longName;
  for (size_t off = 0; off + kEntrySize <= entries.size(); off += kEntrySize) {
    const uint8_t *e = entries.data() + off;
    if (e[0] == 0) break;
    if (e[0] == 0xE5) {
      longName.clear();
      continue;
    }
    const uint8_t attributes = e[11];
    // This test must precede the volume label test below, since 0x0F includes the label bit 0x08.
    if ((attributes & 0x3F) == 0x0F) {
      std::u16string piece;
      // Byte offsets of the 13 UTF-16 units of a piece; the gaps step over the attribute, type,
      // checksum and cluster fields.
      static const size_t kUnits[] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
      for (size_t at : kUnits) {
        const auto unit = static_cast<char16_t>(Le(e + at, 2));
        if (unit == 0 || unit == 0xFFFF) break;
        piece.push_back(unit);
      }
      // Long-name entries come last piece first.
      longName = (e[0] & 0x40) ? piece : piece + longName;
      continue;
    }
    const std::string name = longName.empty() ? ShortName(e) : Utf8(longName);
    // Cleared before the skips below, so a label's long name cannot pass to the next entry.
    longName.clear();
    if (attributes & 0x08) continue;  // the volume label
    if (name == "." || name == "..") continue;
    HostFile file;
    file.path = prefix.empty() ? name : prefix + "\\" + name;
    file.folder = (attributes & 0x10) != 0;
    file.modified = FatTime(Le(e + 24, 2), Le(e + 22, 2));
    const uint32_t first = Le(e + 20, 2) << 16 | Le(e + 26, 2);
    const uint32_t size = Le(e + 28, 4);
    if (file.folder) {
      Bytes children;
      if (first && !fat.Chain(first, 0, &children, error)) return false;
      files->push_back(file);
      if (!ReadFolder(fat, children, file.path, depth + 1, files, error)) return false;
    } else {
      // An empty file never touches the cluster chain. A size with first cluster 0 fails without
      // calling Chain, which leaves error empty and selects the first message.
      if (size && (!first || !fat.Chain(first, size, &file.data, error))) {
        if (error->empty())
          *error = file.path + " has a size but no clusters";
        else
          *error = file.path + ": " + *error;
        return false;
      }
      files->push_back(std::move(file));
    }
  }
  return true;
}

}  // namespace

bool ReadFatVolume(const uint8_t *volume, uint64_t volumeBytes, std::vector<HostFile> *files, std::string *error) {
  files->clear();
  Fat fat;
  fat.volume = volume;
  fat.volumeBytes = volumeBytes;
  if (volumeBytes < 512) {
    *error = "the volume is smaller than its boot sector";
    return false;
  }
  const uint8_t *b = volume;
  fat.bytesPerSector = Le(b + 11, 2);
  fat.sectorsPerCluster = b[13];
  const uint32_t reserved = Le(b + 14, 2), fats = b[16], rootEntries = Le(b + 17, 2);
  // The 16-bit count is zero when the volume needs the 32-bit field; the FAT size below follows
  // the same rule.
  const uint32_t total = Le(b + 19, 2) ? Le(b + 19, 2) : Le(b + 32, 4);
  const uint32_t fatSectors = Le(b + 22, 2) ? Le(b + 22, 2) : Le(b + 36, 4);
  const uint32_t bps = fat.bytesPerSector;
  // The AND with one less is zero only for powers of two. Holding total within volumeBytes keeps
  // the areas computed from it inside the buffer.
  if ((bps != 512 && bps != 1024 && bps != 2048 && bps != 4096) || !fat.sectorsPerCluster ||
      (fat.sectorsPerCluster & (fat.sectorsPerCluster - 1)) || !reserved || !fats || !fatSectors ||
      uint64_t(total) * bps > volumeBytes) {
    *error = "the FAT boot sector's geometry does not fit the partition";
    return false;
  }
  fat.clusterBytes = bps * fat.sectorsPerCluster;
  const uint64_t rootSectors = (uint64_t(rootEntries) * kEntrySize + bps - 1) / bps;
  const uint64_t dataSector = reserved + uint64_t(fats) * fatSectors + rootSectors;
  // Also keeps the subtraction below from wrapping and the fixed root folder inside the volume.
  if (dataSector >= total) {
    *error = "the FAT volume has no data area";
    return false;
  }
  fat.clusterCount = static_cast<uint32_t>((total - dataSector) / fat.sectorsPerCluster);
  // The cluster count alone decides the entry width: 4084 clusters mean FAT12, 4085 mean FAT16.
  fat.bits = fat.clusterCount < 4085 ? 12 : fat.clusterCount < 65525 ? 16 : 32;
  fat.fatOffset = uint64_t(reserved) * bps;
  fat.fatBytes = uint64_t(fatSectors) * bps;
  fat.rootOffset = fat.fatOffset + uint64_t(fats) * fat.fatBytes;
  fat.rootBytes = rootSectors * bps;
  fat.dataOffset = dataSector * bps;
  Bytes root;
  if (fat.bits == 32) {
    // A FAT32 root is an ordinary cluster chain, whereas the older kinds keep it in a fixed area
    // between the FATs and the data.
    if (!fat.Chain(Le(b + 44, 4), 0, &root, error)) return false;
  } else {
    root.assign(volume + fat.rootOffset, volume + fat.rootOffset + fat.rootBytes);
  }
  return ReadFolder(fat, root, "", 0, files, error);
}

}  // namespace bootsim
