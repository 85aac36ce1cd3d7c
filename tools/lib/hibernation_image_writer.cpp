/*
 * Builds a hibernation image in memory and lays it out over a partition. WriteImage checks the
 * options, fills the plain first part, encrypts a copy of it and spreads that copy over the
 * extents. Restore code that begins with the stub's magic also gets a record of what it should
 * find. That record is finished last: its checksum covers plain bytes, but its chaining value
 * exists only after encryption. The same options and seed give the same image.
 */
#include "tools/lib/hibernation_image_writer.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "crypto/aes.h"
#include "crypto/crc32.h"
#include "firmware/page_rounding.h"
#include "hibernate/image_header.h"
#include "hibernate/image_reader.h"
#include "tools/lib/restore_stub_layout.h"

namespace hibimage {
namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kSector = 512;
constexpr uint32_t kPreviewRowTable = 84;
// Sits in the top byte of a run's first word, with the width in the bits below; the limit on the
// preview's sides keeps the two apart.
constexpr uint32_t kRunKind = 0x01000000;
// The maker holds the first part in memory; the loader's own limit is below 4 GiB.
constexpr uint64_t kLargestImage = 1ull << 30;
constexpr uint32_t kLargestPreviewSide = 8192;

void Put32(Bytes &b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, sizeof v); }

// Whole sectors for every extent, one sector-aligned gap between them.
std::vector<Extent> PlaceExtents(const Options &o) {
  std::vector<Extent> extents;
  uint64_t left = o.size, position = o.headerOffset;
  for (unsigned i = 0; i < o.extentCount; ++i) {
    // Rounds down to whole sectors and leaves the remainder to the last extent: 8192 bytes in 3
    // extents become 2560, 2560 and 3072. Even the smallest size in 16 extents gives each one 512
    // bytes.
    uint64_t length = i + 1 == o.extentCount ? left : o.size / o.extentCount / kSector * kSector;
    if (length > left) length = left;
    extents.push_back({position, length});
    left -= length;
    position += length + 64 * 1024;
  }
  return extents;
}

std::string Check(const Options &o) {
  if (o.size % kSector || o.size < 2 * kPage || o.size > kLargestImage)
    return "the size must be a multiple of 512, at least 8 KiB and at most 1 GiB";
  if (o.headerOffset % kSector || o.partitionOffset % kSector) return "offsets must be multiples of 512";
  if (o.extentCount < 1 || o.extentCount > 16) return "between 1 and 16 extents";
  if (o.restoreCode.empty()) return "no restore code";
  if (o.restoreEntryOffset >= o.restoreCode.size()) return "the entry lies outside the restore code";
  if (!o.key.empty() && o.key.size() != 16 && o.key.size() != 24 && o.key.size() != 32)
    return "the key must have 16, 24 or 32 bytes";
  // Both sides must be zero or both non-zero, since WriteImage tests the width alone to decide
  // whether there is a preview.
  if ((o.previewWidth == 0) != (o.previewHeight == 0)) return "a preview needs a width and a height";
  if (o.previewWidth > kLargestPreviewSide || o.previewHeight > kLargestPreviewSide)
    return "a preview of at most 8192 x 8192 pixels";
  return "";
}

// CBC in place: each block is XORed with the ciphertext before it, the first with the fixed start
// value. The loop writes whole blocks, so the range must be a multiple of the block size or the
// last one would run past cryptEnd.
void Encrypt(Image &image, const Bytes &key) {
  AesKeySchedule schedule = {};
  AesExpandEncryptKey(key.data(), static_cast<UINT32>(key.size()), &schedule);
  uint8_t chain[16];
  std::memcpy(chain, kHibernationChainStart, sizeof chain);
  for (uint64_t at = image.cryptStart; at < image.cryptEnd; at += kAesBlockSize) {
    uint8_t *block = image.sealed.data() + at;
    for (size_t i = 0; i < kAesBlockSize; ++i) block[i] ^= chain[i];
    AesEncryptBlock(block, block, &schedule);
    std::memcpy(chain, block, sizeof chain);
  }
  std::memcpy(image.finalChain, chain, sizeof chain);
}

// Every row one run of a colour that changes down the picture.
uint32_t RowPixel(uint32_t row, uint32_t height) {
  // Grows down the picture from 0 towards 255. Row 50 of 100 gives 127, hence the pixel
  // 0x007F8040.
  const uint32_t level = row * 255 / (height ? height : 1);
  return level << 16 | (255 - level) << 8 | 0x40;
}

// Colour tables no identity could pass for: red reversed, green halved, blue with bits
// flipped.
uint8_t TableRed(uint32_t i) { return static_cast<uint8_t>(255 - i); }
uint8_t TableGreen(uint32_t i) { return static_cast<uint8_t>(i / 2); }
uint8_t TableBlue(uint32_t i) { return static_cast<uint8_t>(i ^ 0x55); }

}  // namespace

Bytes MakePreview(uint32_t width, uint32_t height, uint32_t time, bool colour) {
  const uint32_t tables = colour ? 3 * 256 : 0;
  // Description, row table, optional colour tables, then 8 bytes for each row. A 100 x 2 preview
  // without colour starts at 92 bytes, its rows lie at 92 and 100, and it ends at 108. Fields not
  // set below stay zero.
  Bytes preview(kPreviewRowTable + 4 * height + tables);
  Put32(preview, 0, 1);
  Put32(preview, 4, width);
  Put32(preview, 8, height);
  Put32(preview, 12, 4);
  Put32(preview, 16, time);
  for (uint32_t i = 0; colour && i < 256; ++i) {
    const size_t at = kPreviewRowTable + 4 * height;
    preview[at + i] = TableRed(i);
    preview[at + 256 + i] = TableGreen(i);
    preview[at + 512 + i] = TableBlue(i);
  }
  for (uint32_t row = 0; row < height; ++row) {
    // The size before growing is the offset of the run about to be appended, so this must come
    // before the resize.
    Put32(preview, kPreviewRowTable + 4 * row, static_cast<uint32_t>(preview.size()));
    preview.resize(preview.size() + 8);
    Put32(preview, preview.size() - 8, kRunKind | width);
    Put32(preview, preview.size() - 4, RowPixel(row, height));
  }
  return preview;
}

uint32_t ColourScreenCrc32(uint32_t width, uint32_t height, uint32_t rows) {
  uint32_t crc = 0;
  std::vector<uint8_t> line(4 * static_cast<size_t>(width));
  for (uint32_t row = 0; row < rows && row < height; ++row) {
    const uint32_t p = RowPixel(row, height);
    // Must use the same RowPixel and tables as MakePreview, or the checksum no longer describes
    // that preview. Row 0 has the pixel 0x0000FF40, which the tables turn into 0x00FF7F15.
    const uint32_t shown = static_cast<uint32_t>(TableRed(p >> 16 & 0xFF)) << 16 |
                           static_cast<uint32_t>(TableGreen(p >> 8 & 0xFF)) << 8 | TableBlue(p & 0xFF);
    for (uint32_t x = 0; x < width; ++x) std::memcpy(line.data() + 4 * x, &shown, 4);
    // Carries the checksum on from row to row, so one line of memory is enough for the whole
    // screen.
    crc = Crc32(crc, line.data(), line.size());
  }
  return crc;
}

Image WriteImage(const Options &o) {
  Image image;
  // When this or the later size check fails, the image goes back with its error set and its byte
  // vectors empty.
  image.error = Check(o);
  if (!image.ok()) return image;
  image.extents = PlaceExtents(o);
  const uint64_t extentBytes = image.extents.size() * sizeof(HibernationExtent);
  const uint64_t restorePages = PagesForBytes(o.restoreCode.size());
  // The restore code follows the extent list directly, so its offset grows with the number of
  // extents.
  image.restoreOffset = HIBERNATE_EXTENTS_OFFSET + extentBytes;
  image.restoreEnd = image.restoreOffset + restorePages * kPage;
  const bool colour = (o.options & HIBERNATE_OPTION_COLOUR) != 0;
  const Bytes preview = o.previewWidth ? MakePreview(o.previewWidth, o.previewHeight, o.previewTime, colour) : Bytes();
  if (image.restoreEnd + preview.size() > o.size) {
    image.error = "the restore code and the preview do not fit in the first part";
    return image;
  }

  Bytes &plain = image.plain;
  plain.resize(o.size);
  std::mt19937 rng(o.seed);
  // Starting at restoreEnd leaves the padding of the last restore page zero. The preview then
  // overwrites the first of these random bytes, so it has to be copied afterwards.
  for (uint64_t at = image.restoreEnd; at < o.size; ++at) plain[at] = static_cast<uint8_t>(rng());
  std::copy(o.restoreCode.begin(), o.restoreCode.end(), plain.begin() + image.restoreOffset);
  std::copy(preview.begin(), preview.end(), plain.begin() + image.restoreEnd);

  HibernationImageHeader header = {};
  header.imageSize = o.size;
  header.restorePage = o.restorePage;
  header.sampleBase = o.sampleBase;
  header.restorePageCount = static_cast<UINT32>(restorePages);
  header.restoreEntryOffset = o.restoreEntryOffset;
  header.signature = HIBERNATE_SIGNATURE;
  header.runtimePage = o.runtimePage;
  header.runtimePageCount = o.runtimePageCount;
  // Zero stands for the same page as runtimePage, so a virtual page of 0 cannot be asked for.
  header.runtimeVirtualPage = o.runtimeVirtualPage ? o.runtimeVirtualPage : o.runtimePage;
  header.machineSignature = o.machineSignature;
  header.previewSize = static_cast<UINT32>(preview.size());
  header.previewOffset = 0;
  header.graphicsOptions = o.options;
  header.sleepTime = o.sleepTime;
  header.partitionOffset[0] = static_cast<UINT32>(o.partitionOffset);
  header.partitionOffset[1] = static_cast<UINT32>(o.partitionOffset >> 32);
  header.extentListSize = static_cast<UINT32>(extentBytes);
  if (!o.key.empty()) {
    // Everything after the restore code, which the loader copies before anyone decrypts.
    image.cryptStart = image.restoreEnd;
    // Rounds down to whole blocks. Check admits only multiples of 512, so this is the full size.
    image.cryptEnd = o.size / kAesBlockSize * kAesBlockSize;
    header.encryptStart = image.cryptStart;
    header.encryptEnd[0] = static_cast<UINT32>(image.cryptEnd);
    header.encryptEnd[1] = static_cast<UINT32>(image.cryptEnd >> 32);
  }
  std::memcpy(plain.data(), &header, sizeof header);
  for (size_t i = 0; i < image.extents.size(); ++i) {
    const HibernationExtent extent = {image.extents[i].offset, image.extents[i].length};
    std::memcpy(plain.data() + HIBERNATE_EXTENTS_OFFSET + i * sizeof extent, &extent, sizeof extent);
  }

  // The stub's expectations, in its first page: it checks what the loader hands over.
  restore_stub::Expectations expect = {};
  // Restore code shorter than the record fills only its start, and the rest stays zero. Code
  // without the magic is left as it was given.
  std::memcpy(&expect, plain.data() + image.restoreOffset, std::min(sizeof expect, o.restoreCode.size()));
  if (expect.magic == restore_stub::kExpectationsMagic) {
    expect.flags = o.key.empty() ? 0 : restore_stub::kFlagEncrypted;
    expect.imageSize = o.size;
    expect.checkedOffset = static_cast<uint32_t>(image.restoreEnd);
    expect.checkedLength = static_cast<uint32_t>(o.size - image.restoreEnd);
    // Taken over the plain bytes, so for an encrypted image it matches only after correct
    // decryption. It leaves out the restore code, which is still to be changed below.
    expect.checkedCrc32 = Crc32(0, plain.data() + image.restoreEnd, o.size - image.restoreEnd);
    // The height must exceed the bar's distance from the bottom, or the subtraction below would
    // leave no rows or wrap around.
    if (colour && o.previewWidth && o.previewHeight > restore_stub::kProgressBarFromBottom) {
      // What the screen above the progress bar must show, drawn on a screen of the preview's size.
      expect.flags |= restore_stub::kFlagColourPreview;
      expect.colourScreenCrc32 =
          ColourScreenCrc32(o.previewWidth, o.previewHeight, o.previewHeight - restore_stub::kProgressBarFromBottom);
    }
  }

  image.sealed = plain;
  // Without a key this start value remains, and the stub's record receives it as its chain.
  std::memcpy(image.finalChain, kHibernationChainStart, sizeof image.finalChain);
  if (!o.key.empty()) Encrypt(image, o.key);
  if (expect.magic == restore_stub::kExpectationsMagic) {
    std::memcpy(expect.chain, image.finalChain, sizeof expect.chain);
    std::memcpy(image.plain.data() + image.restoreOffset, &expect, sizeof expect);
    // Writing into the sealed copy after encryption is harmless to the ciphertext because the
    // restore code ends where the encrypted range begins.
    std::memcpy(image.sealed.data() + image.restoreOffset, &expect, sizeof expect);
  }

  const Extent &last = image.extents.back();
  // Extents are placed in ascending order, so the last one marks the end; the gaps and the space
  // before the first stay zero.
  image.partition.assign(last.offset + last.length, 0);
  uint64_t from = 0;
  for (const Extent &e : image.extents) {
    // from counts through the first part while e.offset counts on the partition. The lengths add
    // up to the image size, so the whole sealed copy is used.
    std::copy(image.sealed.begin() + from, image.sealed.begin() + from + e.length, image.partition.begin() + e.offset);
    from += e.length;
  }
  return image;
}

}  // namespace hibimage
