// The inputs bootsim reads a boot volume from: a GPT disk image with FAT volumes, or a
// host folder taken as the boot volume.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "efi/efi.h"

namespace bootsim {

using Bytes = std::vector<uint8_t>;

struct GptEntry {
  uint32_t number;  // from 1, the index in the entry array plus one
  uint8_t typeGuid[16];
  uint8_t uniqueGuid[16];
  uint64_t firstLba;
  uint64_t lastLba;  // inclusive
  std::u16string name;
};
struct GptTable {
  uint8_t diskGuid[16];
  std::vector<GptEntry> entries;  // used entries only, in table order
};
// The primary GPT of a disk image of 512-byte blocks; false with a reason when the header
// or its entry array is not valid (signature, sizes, CRCs, entries inside the disk).
bool ReadGpt(const Bytes &disk, GptTable *table, std::string *error);

// Whether the bytes at offset start a FAT boot sector (FAT12/16 or FAT32).
bool IsFatVolume(const Bytes &disk, uint64_t offset);

// A host file for the simulated volume, with its modification time.
struct HostFile {
  std::string path;  // volume path, '\' separated, without the leading one
  bool folder = false;
  Bytes data;
  EFI_TIME modified{};
};
// The files and folders of a FAT volume of volumeBytes bytes (a partition of a disk image),
// parents before their children, with the times its directory entries hold.
bool ReadFatVolume(const uint8_t *volume, uint64_t volumeBytes, std::vector<HostFile> *files, std::string *error);
// The files of a host folder with their modification times (UTC).
bool ReadHostFolder(const std::string &folder, std::vector<HostFile> *files, std::string *error);

}  // namespace bootsim
