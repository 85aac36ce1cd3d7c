// The built-in pictures, their decoding and the conversions every picture goes through.
#include <set>

#include "display/pictures.h"
#include "display/pixel.h"
#include "decompress/decompress.h"
#include "tests/display/picture_fixture.h"
#include "tools/lib/lzss_encoder.h"
#include "tools/lib/lzvn_encoder.h"

namespace {

class BuiltInPicturesTest : public PictureTest {};

// Checks each picture's recorded size, frame count and packing, then decodes it and looks its
// pixels up in the picture's own colour table. The index data itself is not compared: a decoder
// fault shows as a wrong pixel count, a colour outside the table or a single-coloured result.
TEST_F(BuiltInPicturesTest, EveryPictureUnpacksToItsSizeInItsOwnColours) {
  struct Case {
    const char *name;
    const BuiltInPicture &picture;
    uint32_t width, height, frames;
    bool lzvn;
  };
  const Case cases[] = {
      {"boot logo", BuiltInLogo(true, false), 84, 103, 1, true},
      {"boot logo, high density", BuiltInLogo(true, true), 168, 206, 1, true},
      {"failure logo", BuiltInLogo(false, false), 100, 100, 1, false},
      {"failure logo, high density", BuiltInLogo(false, true), 200, 200, 1, false},
      {"animation", BuiltInSpinner(false), 32, 32, 18, false},
      {"animation, high density", BuiltInSpinner(true), 64, 64, 18, false},
      {"panic picture", BuiltInPanicPicture(false), 460, 285, 1, true},
      {"panic picture, high density", BuiltInPanicPicture(true), 920, 570, 1, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.picture.width, c.width);
    EXPECT_EQ(c.picture.height, c.height);
    EXPECT_EQ(c.picture.frames, c.frames);
    EXPECT_EQ(c.picture.lzvn, c.lzvn);
    // Taken before the decode, so that the balance check after it covers whatever the decoder
    // allocated. The pixels are held in a vector by then, so no pool buffer may remain.
    const LeakCheck leaks;
    const std::vector<uint32_t> pixels = Decoded(c.picture);
    // All frames lie in one buffer: the high-density animation gives 64 * 64 * 18 = 73728 pixels.
    ASSERT_EQ(pixels.size(), size_t{c.width} * c.height * c.frames);
    leaks.ExpectBalanced(c.name);
    std::set<uint32_t> table;
    for (int k = 0; k < 256; ++k) {
      // Entries are three bytes each, red first. They go through the same conversion as decoded
      // pixels, so the sets compare whole pixel values, including the byte that holds no colour.
      const uint8_t *entry = c.picture.colourTable + 3 * k;
      table.insert(PixelFromRgb(entry[0], entry[1], entry[2]));
    }
    std::set<uint32_t> used(pixels.begin(), pixels.end());
    for (uint32_t pixel : used) EXPECT_TRUE(table.count(pixel)) << std::hex << pixel;
    EXPECT_GE(used.size(), 2u) << "a picture, not a plain square";
  }
}

TEST_F(BuiltInPicturesTest, DamagedDataIsRefusedAndNothingIsKept) {
  std::vector<uint8_t> indices(20 * 10);
  // 7 is odd, so the 200 indices are all different modulo 256 (index 37 holds 259 - 256 = 3). A
  // pixel taken from the wrong position therefore gets a wrong index.
  for (size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<uint8_t>(i * 7);
  const std::vector<uint8_t> lzvn = LzvnEncode(indices.data(), indices.size());
  const std::vector<uint8_t> lzss = LzssEncode(indices.data(), indices.size());
  const std::vector<uint8_t> shortLzss = LzssEncode(indices.data(), indices.size() - 1);
  // 0x70 stands where the first opcode is read. The 0x06 with seven zeros after it is LZVN's
  // end-of-stream marker.
  const std::vector<uint8_t> undefinedOpcode = {0x70, 0, 0, 0, 0, 0, 0, 0, 0x06, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> table(768);
  // Entry k holds 3k, 3k + 1 and 3k + 2 modulo 256, so entry 100 is 44, 45, 46. No two entries are
  // equal, and a wrong index cannot pass as the right colour.
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint8_t>(i);

  struct Case {
    const char *name;
    const std::vector<uint8_t> &packed;
    // Kept apart from the vector's size so that a case can announce fewer bytes than exist.
    // Cutting 9 removes the 8-byte end marker and one byte before it.
    UINT32 packedSize;
    bool lzvn;
    UINT32 width, height;
    EFI_STATUS status;
  };
  // Each refused case breaks one thing: the data, its length, the format flag or the picture's
  // size. A width of 0 is reported as EFI_OUT_OF_RESOURCES and not as a load error.
  const Case cases[] = {
      {"LZVN as it should be", lzvn, static_cast<UINT32>(lzvn.size()), true, 20, 10, EFI_SUCCESS},
      {"LZSS as it should be", lzss, static_cast<UINT32>(lzss.size()), false, 20, 10, EFI_SUCCESS},
      {"undefined LZVN opcode", undefinedOpcode, 16, true, 20, 10, EFI_LOAD_ERROR},
      {"LZVN cut short", lzvn, static_cast<UINT32>(lzvn.size() - 9), true, 20, 10, EFI_LOAD_ERROR},
      {"LZVN for a larger picture", lzvn, static_cast<UINT32>(lzvn.size()), true, 20, 11, EFI_LOAD_ERROR},
      {"LZSS one index short", shortLzss, static_cast<UINT32>(shortLzss.size()), false, 20, 10, EFI_LOAD_ERROR},
      {"LZSS read as LZVN", lzss, static_cast<UINT32>(lzss.size()), true, 20, 10, EFI_LOAD_ERROR},
      {"no pixels", lzss, static_cast<UINT32>(lzss.size()), false, 0, 10, EFI_OUT_OF_RESOURCES},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const BuiltInPicture picture = {c.width, c.height, 1, c.packedSize, c.packed.data(), table.data(), c.lzvn};
    const LeakCheck leaks;
    // A non-null start value shows that a failing decode really writes null and does not just
    // leave the caller's pointer alone.
    UINT32 *pixels = reinterpret_cast<UINT32 *>(1);
    ASSERT_EQ(DecodeBuiltInPicture(picture, &pixels), c.status);
    if (c.status != EFI_SUCCESS) {
      EXPECT_EQ(pixels, nullptr);
      leaks.ExpectBalanced(c.name);
      continue;
    }
    // Takes ownership before the pixel checks, because a failing ASSERT returns from the test at
    // once.
    PoolPtr<UINT32> owned(pixels);
    for (size_t k = 0; k < indices.size(); ++k)
      ASSERT_EQ(pixels[k], PixelFromRgb(table[3 * indices[k]], table[3 * indices[k] + 1], table[3 * indices[k] + 2]))
          << k;
  }
}

TEST_F(BuiltInPicturesTest, IndicesBecomePixelsOfTheirTableEntries) {
  const uint8_t indices[] = {0, 1, 255, 1, 0, 2};
  uint8_t table[768] = {};
  const uint8_t first[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
  std::copy(std::begin(first), std::end(first), table);
  // 765 is 3 * 255, the last entry. With index 255 in the data this covers the table's upper end.
  table[765] = 0xAA, table[766] = 0xBB, table[767] = 0xCC;
  UINT32 *pixels = nullptr;
  ASSERT_EQ(IndexedToPixels(&pixels, indices, 3, 1, 2, table), EFI_SUCCESS);
  PoolPtr<UINT32> owned(pixels);
  const uint32_t expected[] = {0x112233, 0x445566, 0xAABBCC, 0x445566, 0x112233, 0x778899};
  // Only the three colour bytes are compared; the top byte is masked off.
  for (size_t k = 0; k < 6; ++k) EXPECT_EQ(pixels[k] & 0xFFFFFF, expected[k]) << k;
  EXPECT_EQ(PixelBlue(pixels[0]), 0x33) << "the table's third byte is blue";

  simfw::FailAllocationsAfter(0);
  // The pointer still holds the first buffer here, so the null expected below must come from the
  // failing call. The first buffer stays with its owner and is freed there.
  EXPECT_EQ(IndexedToPixels(&pixels, indices, 3, 1, 2, table), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(pixels, nullptr);
  simfw::FailAllocationsAfter(-1);
}

// The scale is in thousandths of the source size, rounded down: 30x20 at 1500 gives 45x30. At 901
// a 1600-wide picture would be 1441 wide, one more than the screen, and 7x5 at 100 would shrink to
// 0x0; both are refused.
TEST_F(BuiltInPicturesTest, ScalingPicksTheNearestSourcePixelAndStaysOnTheScreen) {
  Start(1440, 900);
  struct Case {
    uint32_t width, height, scale;
    EFI_STATUS status;
    uint32_t newWidth = 0, newHeight = 0;
  };
  const Case cases[] = {
      {1600, 1000, 125, EFI_SUCCESS, 200, 125},  {1600, 1000, 900, EFI_SUCCESS, 1440, 900},
      {1600, 1000, 901, EFI_INVALID_PARAMETER},  {1600, 1000, 0, EFI_INVALID_PARAMETER},
      {1600, 1000, 2000, EFI_INVALID_PARAMETER}, {7, 5, 100, EFI_INVALID_PARAMETER},
      {30, 20, 1000, EFI_SUCCESS, 30, 20},       {30, 20, 1500, EFI_SUCCESS, 45, 30},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " + std::to_string(c.scale));
    // Each source pixel names its own row and column.
    std::vector<uint32_t> pixels(size_t{c.width} * c.height);
    // The column takes the low 12 bits, enough for widths up to 4096, so a mismatch tells at once
    // which source row and column were picked.
    for (uint32_t row = 0; row < c.height; ++row)
      for (uint32_t column = 0; column < c.width; ++column) pixels[row * c.width + column] = row << 12 | column;
    UINT32 *scaled = nullptr;
    // Neither value is a valid answer for a case here, so the zeros expected after a refusal must
    // have been written by the call.
    UINT32 width = 99, height = 99;
    ASSERT_EQ(ScaleImage(pixels.data(), c.width, c.height, &scaled, &width, &height, c.scale), c.status);
    if (c.status != EFI_SUCCESS) {
      EXPECT_EQ(scaled, nullptr);
      EXPECT_EQ(width, 0u);
      EXPECT_EQ(height, 0u);
      continue;
    }
    PoolPtr<UINT32> owned(scaled);
    ASSERT_EQ(width, c.newWidth);
    ASSERT_EQ(height, c.newHeight);
    // Source positions are rounded down: from 30 to 45 columns, column 44 reads 30 * 44 / 45 = 29,
    // the last source column, and never one past it.
    for (uint32_t i = 0; i < height; ++i)
      for (uint32_t j = 0; j < width; ++j)
        ASSERT_EQ(scaled[i * width + j], (c.height * i / height) << 12 | (c.width * j / width)) << i << "," << j;
  }
}

}  // namespace
