// The hibernation preview: run-length rows decoded into the frame buffer in colour or as
// a dimmed blur, checked against the plain reference; damaged descriptions draw nothing.
#include <functional>
#include <random>
#include <string>

#include "display/hibernation_display.h"
#include "tests/display/preview_reference.h"
#include "tests/support/sim_test.h"

namespace {

using namespace preview_reference;

// Its fourth byte is not zero, while the pictures here hold 24-bit colours, so no pixel drawn
// correctly can be mistaken for an untouched one.
constexpr uint32_t kUntouched = 0xDEADBEEF;

// A frame buffer with rows wider than the picture and a guard area after the last row.
struct TestScreen {
  // The padding separates stride from width, so code that steps rows by the picture's width lands
  // on the wrong pixels and is noticed.
  uint32_t width, height, stride;  // stride in pixels
  std::vector<uint32_t> pixels;
  // Pixels allocated after the last row. Size leaves them out, so a write there has gone past the
  // end that DrawPreview was told about.
  static constexpr size_t kGuard = 64;
  TestScreen(uint32_t w, uint32_t h, uint32_t padding = 3)
      : width(w), height(h), stride(w + padding), pixels(size_t{h} * (w + padding) + kGuard, kUntouched) {}
  // With width 5 and padding 3 a row is 8 pixels, and this gives 34 bytes. DrawPreview has to
  // divide down to 8 pixels and ignore the 2 left over.
  uint32_t BytesPerRow() const { return stride * 4 + 2; }  // not a whole pixel more: rounded down
  uint64_t Size() const { return uint64_t{height} * stride * 4; }
  uint32_t At(uint32_t x, uint32_t y) const { return pixels[size_t{y} * stride + x]; }
  EFI_STATUS Draw(const Bytes &preview, uint32_t image, bool colour, UINT16 *ramps = nullptr, uint32_t bpp = 32) {
    return DrawPreview(preview.data(), static_cast<UINT32>(preview.size()), image, pixels.data(), Size(), width, height,
                       bpp, BytesPerRow(), colour, ramps);
  }
  // Empty when the picture area shows expected and nothing else was written.
  std::string Differs(const Pixels &expected) const {
    // Walks the full stride, not just the width, so that the padding to the right of each row is
    // checked as well.
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < stride; ++x) {
        const uint32_t want = x < width ? expected[size_t{y} * width + x] : kUntouched;
        if (At(x, y) != want) return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ")";
      }
    for (size_t k = size_t{height} * stride; k < pixels.size(); ++k)
      if (pixels[k] != kUntouched) return "past the frame buffer";
    return "";
  }
  bool Untouched() const {
    for (uint32_t p : pixels)
      if (p != kUntouched) return false;
    return true;
  }
};

// Colour tables that leave every channel as it is.
Bytes IdentityTables() {
  Bytes tables(768);
  for (size_t i = 0; i < 768; ++i) tables[i] = static_cast<uint8_t>(i % 256);
  return tables;
}

// Blocks of colour with noise, so rows mix runs and literals.
Pixels Picture(uint32_t width, uint32_t height, uint32_t seed) {
  // The engine's sequence is fixed by the standard, so a seed gives the same picture on every run
  // and a failure can be repeated.
  std::mt19937 random(seed);
  Pixels pixels(size_t{width} * height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      pixels[size_t{y} * width + x] = (x / 5 + y / 3) % 4 == 0 ? random() & 0xFFFFFF : 0x102030u * ((x / 7) % 5);
  return pixels;
}

class HibernationPreviewTest : public SimTest {};

TEST_F(HibernationPreviewTest, RunsAndLiteralsFillEachRow) {
  // Row 0: five pixels repeated; row 1: two literals, then three repeated.
  Bytes preview;
  // The header starts with the image count, width, height and bytes per pixel. The resize fills
  // the rest with zeros up to offset 84, where the row table begins.
  for (uint32_t word : {1u, 5u, 2u, 4u}) PutWord(preview, word);
  preview.resize(84, 0);
  // Row offsets count from the start of the description. The table ends at 84 + 2 * 4 = 92 and the
  // colour tables take 768 bytes, so row 0 follows directly. It uses two words, which puts row 1
  // eight bytes later.
  PutWord(preview, 92 + 768);
  PutWord(preview, 100 + 768);
  const Bytes tables = IdentityTables();
  preview.insert(preview.end(), tables.begin(), tables.end());
  // A count word with a nonzero top byte repeats the one pixel after it; with a zero top byte that
  // many pixels follow. Here 0x01000005 is a run of five, 2 announces two literals, and 0x02000003
  // is a run of three, so a top byte of 2 marks a run just as 1 does.
  for (uint32_t word : {0x01000005u, 0x00FF0000u, 0x00000002u, 0x00123456u, 0x00ABCDEFu, 0x02000003u, 0x000000FFu})
    PutWord(preview, word);
  TestScreen screen(5, 2);
  ASSERT_EQ(screen.Draw(preview, 0, true), EFI_SUCCESS);
  EXPECT_EQ(screen.Differs({0xFF0000, 0xFF0000, 0xFF0000, 0xFF0000, 0xFF0000, 0x123456, 0xABCDEF, 0xFF, 0xFF, 0xFF}),
            "");
}

TEST_F(HibernationPreviewTest, ColourModeDrawsTheChosenImageThroughTheColourTables) {
  const uint32_t width = 61, height = 23;
  // Different seeds make the images differ, so rows taken from the wrong image do not pass.
  const std::vector<Pixels> images = {Picture(width, height, 1), Picture(width, height, 2), Picture(width, height, 3)};
  // Each channel gets its own mapping, which exposes tables that are swapped or applied to the
  // wrong channel.
  Bytes tables(768);
  for (size_t i = 0; i < 256; ++i) {
    tables[i] = static_cast<uint8_t>(255 - i);      // red inverted
    tables[256 + i] = static_cast<uint8_t>(i / 2);  // green halved
    tables[512 + i] = static_cast<uint8_t>(i);      // blue kept
  }
  const Bytes preview = BuildPreview(images, width, height, tables);
  for (uint32_t image = 0; image < 3; ++image) {
    SCOPED_TRACE(image);
    TestScreen screen(width, height);
    // The filler differs from every value expected at the sampled positions, so a ramp entry left
    // unwritten is noticed.
    std::vector<UINT16> ramps(3 * kColourRampEntries, 0xEEEE);
    ASSERT_EQ(screen.Draw(preview, image, true, ramps.data()), EFI_SUCCESS);
    Pixels expected(images[image].size());
    for (size_t k = 0; k < expected.size(); ++k) {
      const uint32_t p = images[image][k];
      expected[k] = uint32_t{tables[(p >> 16) & 0xFF]} << 16 | uint32_t{tables[256 + ((p >> 8) & 0xFF)]} << 8 |
                    tables[512 + (p & 0xFF)];
    }
    EXPECT_EQ(screen.Differs(expected), "");
    // Samples both ends and the places where rounding down matters: 4 * 255 / 1023 is 0 but 5 *
    // 255 / 1023 is 1, and 1022 gives 254 where 1023 gives 255. The channels lie one after
    // another, 1024 entries each.
    for (uint32_t j : {0u, 1u, 4u, 5u, 512u, 1022u, 1023u})
      for (uint32_t channel = 0; channel < 3; ++channel)
        EXPECT_EQ(ramps[channel * 1024 + j], tables[channel * 256 + j * 255 / 1023] * 257) << j << " " << channel;
  }
}

TEST_F(HibernationPreviewTest, GreyModeIsTheDimmedPictureBlurredByTheBinomialKernel) {
  // The small sizes put every pixel, or nearly every one, next to an edge, where the blur has few
  // neighbours to draw on. A second image follows the first, so reading past the last row of image
  // 0 would bring in foreign pixels.
  for (auto [width, height] : {std::pair<uint32_t, uint32_t>{64, 40}, {1, 1}, {3, 2}, {2, 7}}) {
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
    const Pixels picture = Picture(width, height, width * 100 + height);
    TestScreen screen(width, height);
    ASSERT_EQ(screen.Draw(BuildPreview({picture, Picture(width, height, 9)}, width, height), 0, false), EFI_SUCCESS);
    EXPECT_EQ(screen.Differs(Blurred(picture, width, height)), "");
  }
}

TEST_F(HibernationPreviewTest, AUniformGreyIsDimmedTo141AwayFromTheTopAndLeftEdges) {
  const uint32_t width = 12, height = 9;
  TestScreen screen(width, height);
  ASSERT_EQ(screen.Draw(BuildPreview({Pixels(width * height, 0x808080)}, width, height), 0, false), EFI_SUCCESS);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      // The blue byte stands for the grey. The next check then requires equal channels and a zero
      // fourth byte.
      const uint32_t grey = screen.At(x, y) & 0xFF;
      EXPECT_EQ(screen.At(x, y), grey * 0x010101u);
      // Just the first two columns and rows come out darker. The right and bottom edges reach the
      // full 141, so the blur is not symmetric at the borders, and a change that treats all four
      // sides alike fails here.
      if (x >= 2 && y >= 2)
        EXPECT_EQ(grey, 141u) << x << "," << y;
      else
        EXPECT_LT(grey, 141u) << x << "," << y;
    }
}

TEST_F(HibernationPreviewTest, ADescriptionThatDoesNotFitIsRefusedBeforeAnythingIsDrawn) {
  const uint32_t width = 8, height = 4;
  const Bytes good = BuildPreview({Picture(width, height, 5)}, width, height, IdentityTables());
  // The parts follow one another: header to 84, four row offsets to 100, colour tables to 868,
  // then the first row's data.
  const size_t rowTable = 84, firstRow = rowTable + 4 * height + 768;
  struct Case {
    const char *name;
    // Null when the case changes only an argument or the length.
    std::function<void(Bytes &)> damage;
    uint32_t image = 0, bpp = 32;
    bool colour = false;
    size_t cutTo = 0;  // the description's size, when not 0
  };
  auto word = [](size_t at, uint32_t value) { return [=](Bytes &b) { SetWord(b, at, value); }; };
  // Some values are chosen to wrap in 32 bits. 0x40000000 images of 4 rows with 4-byte offsets
  // need 2^34 bytes, whose low 32 bits are 0, and 0xFFFFFFF0 wraps as soon as 16 is added. The
  // size checks must not be fooled by either. The overfilling rows hold 9 pixels where 8 fit.
  const Case cases[] = {
      {"image index beyond the count", nullptr, 1},
      {"a 16-bit display", nullptr, 0, 16},
      {"another width", word(4, width + 1)},
      {"another height", word(8, height - 1)},
      {"3 bytes per pixel", word(12, 3)},
      {"no images", word(0, 0)},
      {"row table past the end", word(0, 0x40000000)},
      {"description shorter than its header", nullptr, 0, 32, false, 80},
      {"row table cut off", nullptr, 0, 32, false, rowTable + 8},
      {"colour tables cut off", nullptr, 0, 32, true, rowTable + 4 * height + 700},
      {"row offset past the end", word(rowTable + 4, 0xFFFFFFF0)},
      {"last row cut short", nullptr, 0, 32, false, good.size() - 4},
      {"a run overfilling its row", word(firstRow, 0x01000000 | (width + 1))},
      {"a literal overfilling its row", word(firstRow, width + 1)},
      {"row data at the very end", word(rowTable, static_cast<uint32_t>(good.size()))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Damage is done to a copy, so one case cannot affect the next.
    Bytes preview = good;
    if (c.damage) c.damage(preview);
    if (c.cutTo) preview.resize(c.cutTo);
    for (bool colour : {false, true}) {
      // The case with shortened colour tables is meant for colour mode, the mode that draws
      // through them, and is skipped in grey.
      if (c.colour && !colour) continue;
      TestScreen screen(width, height);
      EXPECT_EQ(screen.Draw(preview, c.image, colour, nullptr, c.bpp), EFI_INVALID_PARAMETER);
      // A bad row late in the picture must be found before the first pixel is written, so checking
      // while drawing would not be enough.
      EXPECT_TRUE(screen.Untouched());
    }
  }
  TestScreen small(width, height);
  // The last row needs its visible pixels but no padding: 3 * 44 + 32 = 164 bytes are the least
  // that fit, and 163 are offered.
  EXPECT_EQ(DrawPreview(good.data(), static_cast<UINT32>(good.size()), 0, small.pixels.data(),
                        uint64_t{height - 1} * small.stride * 4 + width * 4 - 1, width, height, 32, small.BytesPerRow(),
                        false, nullptr),
            EFI_INVALID_PARAMETER)
      << "a frame buffer too small for the picture";
  // 28 bytes per row hold 7 pixels where the picture has 8.
  EXPECT_EQ(DrawPreview(good.data(), static_cast<UINT32>(good.size()), 0, small.pixels.data(), small.Size(), width,
                        height, 32, width * 4 - 4, false, nullptr),
            EFI_INVALID_PARAMETER)
      << "rows narrower than the picture";
  EXPECT_TRUE(small.Untouched());
}

}  // namespace
