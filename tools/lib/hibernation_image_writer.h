// Writes hibernation images as the kernel leaves them on disk: the 512-byte header, the
// extent list, the restore code, an optional preview and the wired pages of the first
// part, AES-CBC encrypted where the header says, laid out over the partition in extents.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace hibimage {

using Bytes = std::vector<uint8_t>;

struct Extent {
  uint64_t offset;  // on the partition, in bytes
  uint64_t length;
};

struct Options {
  uint64_t size = 3 * 1024 * 1024;      // of the first part, header included; a multiple of 512
  uint64_t headerOffset = 1024 * 1024;  // on the partition
  uint64_t partitionOffset = 0;         // of the partition on the disk
  unsigned extentCount = 2;             // the first part cut into this many pieces, a gap between them
  Bytes restoreCode;                    // padded to whole pages
  uint32_t restoreEntryOffset = 0;
  uint32_t restorePage = 0x8000;
  uint64_t sampleBase = 5;
  uint32_t runtimePage = 0x8400;
  uint32_t runtimePageCount = 1024;
  uint64_t runtimeVirtualPage = 0;  // 0: where the area lies
  uint32_t options = 0;             // display options at 0xB0
  uint32_t sleepTime = 0;
  uint64_t machineSignature = 0;
  uint32_t previewWidth = 0, previewHeight = 0;  // 0: no preview
  uint32_t previewTime = 0;
  Bytes key;          // 16, 24 or 32 bytes; empty: nothing encrypted
  uint32_t seed = 1;  // of the wired pages' contents
};

struct Image {
  Bytes plain;      // the first part as the kernel had it
  Bytes sealed;     // the first part as it lies on disk
  Bytes partition;  // the partition's bytes from its start up to the image's end
  std::vector<Extent> extents;
  uint64_t restoreOffset = 0, restoreEnd = 0;  // of the restore code in the first part
  uint64_t cryptStart = 0, cryptEnd = 0;       // equal: nothing encrypted
  uint8_t finalChain[16] = {};                 // the chaining value after the last encrypted block
  std::string error;                           // empty on success
  bool ok() const { return error.empty(); }
};

Image WriteImage(const Options &options);

// The preview section: one run-length-encoded picture of width x height, its description
// at offset 0, with a time at byte 16. With colour, the description's three 256-entry
// colour tables (red, green, blue) follow its row table.
Bytes MakePreview(uint32_t width, uint32_t height, uint32_t time, bool colour = false);

// The CRC-32 of the screen's rows 0 to rows - 1 once the colour preview of that width and
// height is drawn on a screen of its size: each pixel 0x00RRGGBB through the tables.
uint32_t ColourScreenCrc32(uint32_t width, uint32_t height, uint32_t rows);

}  // namespace hibimage
