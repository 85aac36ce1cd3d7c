// The resume progress bar: where it stands, what it captures, how it advances, on 32-bit
// and 16-bit frame buffers; and the hibernation display that brings preview and bar together.
#include <cstring>

#include "display/display_state.h"
#include "display/hibernation_display.h"
#include "display/pixel.h"
#include "tests/display/picture_fixture.h"
#include "tests/display/preview_reference.h"

namespace {

// Coverage of one segment, 16 rows of 7 columns: 0 leaves the background, 255 gives the plain
// segment grey, and values between blend the two. The blended entries number 5 in the first row, 2
// in each of the 14 middle rows and 5 in the last, which makes the 38 bytes saved per segment.
constexpr uint8_t kMask[16][7] = {
    {0, 99, 216, 240, 216, 99, 0},       {81, 255, 255, 255, 255, 255, 81},   {174, 255, 255, 255, 255, 255, 174},
    {195, 255, 255, 255, 255, 255, 195}, {195, 255, 255, 255, 255, 255, 195}, {195, 255, 255, 255, 255, 255, 195},
    {195, 255, 255, 255, 255, 255, 195}, {195, 255, 255, 255, 255, 255, 195}, {195, 255, 255, 255, 255, 255, 195},
    {195, 255, 255, 255, 255, 255, 195}, {195, 255, 255, 255, 255, 255, 195}, {195, 255, 255, 255, 255, 255, 195},
    {195, 255, 255, 255, 255, 255, 195}, {174, 255, 255, 255, 255, 255, 174}, {84, 255, 255, 255, 255, 255, 84},
    {0, 102, 219, 243, 219, 102, 0},
};

// A background whose blue byte differs from pixel to pixel.
uint32_t Background(uint32_t x, uint32_t y) {
  // The blue byte matters because the bar saves and blends that channel alone. The casts wrap at
  // 256, but neighbours in a row still differ by 7.
  return PixelFromRgb(static_cast<uint8_t>(x), static_cast<uint8_t>(y), static_cast<uint8_t>(x * 7 + y * 3));
}

class ProgressBarTest : public PictureTest {
 protected:
  simfw::SimScreen &Screen(uint32_t width, uint32_t height) {
    simfw::SimScreen &screen = Start(width, height);
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x) screen.Put(x, y, Background(x, y));
    return screen;
  }
  // The grey every pixel of the bar must have with segment greys, blending the edges with
  // the background under them.
  static uint32_t Expected(uint32_t left, uint32_t top, uint32_t x, uint32_t y, const uint8_t greys[19]) {
    // A segment takes 10 columns, 7 of mask and 3 of gap, so 19 segments span 190. The coordinates
    // must lie inside the bar, as the subtractions are unsigned.
    const uint32_t segment = (x - left) / 10, column = (x - left) % 10, row = y - top;
    if (column >= 7 || kMask[row][column] == 0) return Background(x, y) & 0xFFFFFF;
    const uint32_t a = kMask[row][column], g = greys[segment];
    // With coverage 81, a background of 100 and grey 174 this gives (174 * 100 + 81 * 174) / 255 =
    // 123, rounded down.
    const uint32_t grey = a == 255 ? g : ((255 - a) * PixelBlue(Background(x, y)) + a * g) / 255;
    return grey * 0x010101u;
  }
  static void ExpectBackgroundOnly(const simfw::SimScreen &screen) {
    for (uint32_t y = 0; y < screen.mode.height; ++y)
      for (uint32_t x = 0; x < screen.mode.width; ++x) ASSERT_EQ(screen.Pixel(x, y), Background(x, y) & 0xFFFFFF);
  }
  static void ExpectBar(const simfw::SimScreen &screen, const uint8_t greys[19]) {
    const uint32_t left = (screen.mode.width - 190) / 2, top = screen.mode.height - 97;
    size_t wrong = 0;
    for (uint32_t y = 0; y < screen.mode.height; ++y)
      for (uint32_t x = 0; x < screen.mode.width; ++x) {
        const bool inBar = x >= left && x < left + 190 && y >= top && y < top + 16;
        const uint32_t want = inBar ? Expected(left, top, x, y, greys) : Background(x, y) & 0xFFFFFF;
        // The count rises for every wrong pixel, but just the first four are described, so a
        // misplaced bar does not flood the output.
        if (screen.Pixel(x, y) != want && ++wrong < 5)
          ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << std::hex << screen.Pixel(x, y) << ", expected "
                        << want;
      }
    EXPECT_EQ(wrong, 0u);
  }
};

TEST_F(ProgressBarTest, TheBarStandsCentredNearTheBottomAndKeepsTheBackgroundUnderItsEdges) {
  simfw::SimScreen &screen = Screen(1440, 900);
  ProgressBarState state;
  // Filled with a pattern so that the saved bytes checked at the end must have been written by
  // DrawProgressBar.
  std::memset(&state, 0xEE, sizeof state);
  DrawProgressBar(&state);
  uint8_t greys[19];
  std::fill(std::begin(greys), std::end(greys), 92);
  // A fresh bar shows its first segment as current and the other 18 as still to come.
  greys[0] = 174;
  ExpectBar(screen, greys);
  // Columns 625 to 814, rows 803 to 818: segment 0's first full pixel and the last row.
  EXPECT_EQ(screen.Pixel(625, 804), Expected(625, 803, 625, 804, greys));
  EXPECT_EQ(screen.Pixel(626, 805), 174u * 0x010101u);
  EXPECT_EQ(screen.Pixel(625 + 180 + 3, 818), Expected(625, 803, 808, 818, greys));
  EXPECT_EQ(screen.Pixel(624, 805), Background(624, 805) & 0xFFFFFF);

  // The saved bytes: the blue bytes under each segment's edge pixels, row by row.
  for (uint32_t segment = 0; segment < 19; ++segment) {
    size_t next = 0;
    for (uint32_t row = 0; row < 16; ++row)
      for (uint32_t column = 0; column < 7; ++column) {
        const uint8_t a = kMask[row][column];
        // Opaque and transparent pixels need no background later, so they take no place in the
        // saved bytes. DrawProgressBar must skip the same ones, or every later index is off.
        if (a == 0 || a == 255) continue;
        ASSERT_LT(next, 38u);
        EXPECT_EQ(state.saved[segment][next++], PixelBlue(Background(625 + segment * 10 + column, 803 + row)))
            << segment << " " << row << " " << column;
      }
    EXPECT_EQ(next, 38u);
  }
}

TEST_F(ProgressBarTest, StepsRedrawTheirSegmentsFromTheSavedBackground) {
  simfw::SimScreen &screen = Screen(1440, 900);
  ProgressBarState state;
  DrawProgressBar(&state);
  // A model of the bar's greys, carried through all the steps, so that segments a step does not
  // name must keep their earlier look.
  uint8_t greys[19];
  std::fill(std::begin(greys), std::end(greys), 92);
  greys[0] = 174;

  struct Step {
    uint32_t from, to;
  };
  // From 0 to 3 finishes segments 0 to 2 in 230 and makes segment 3 current in 174. From 7 to 7
  // redraws segment 7 as current. A start after the end, or beyond the last segment, changes
  // nothing, and an end of 19 finishes the bar because no segment 19 exists to become current.
  for (Step step : {Step{0, 3}, Step{3, 7}, Step{7, 7}, Step{9, 8}, Step{7, 19}, Step{25, 30}}) {
    SCOPED_TRACE(std::to_string(step.from) + " to " + std::to_string(step.to));
    // Paint over an edge pixel of each segment redrawn: updates blend with what was
    // saved, not with the screen.
    for (uint32_t segment = step.from; segment <= std::min(step.to, 18u); ++segment)
      screen.Put(625 + segment * 10, 805, 0x00FFFF);
    UpdateHibernationProgress(&state, step.from, step.to);
    for (uint32_t s = step.from; s <= std::min(step.to, 18u); ++s) greys[s] = s < step.to ? 230 : 174;
    ExpectBar(screen, greys);
  }
  EXPECT_EQ(greys[18], 230) << "the last step completes every segment";
}

TEST_F(ProgressBarTest, ASixteenBitScreenTakesFiveBitGreys) {
  simfw::InstallConsoleControl(kConsoleModeGraphics);
  ASSERT_EQ(ConsoleInitialize(), EFI_SUCCESS);
  // The masks give five bits to each colour, which the display reports as 16 bits per pixel.
  simfw::SimScreen &screen = simfw::InstallGraphicsOutput({400, 300, 0, PixelBitMask, 0x7C00, 0x03E0, 0x001F});
  ASSERT_EQ(InitializeGraphics(), EFI_SUCCESS);
  ASSERT_EQ(gDisplay.bitsPerPixel, 16u);
  // Reads the stored 16-bit value itself, since the point is how greys are packed. The copy avoids
  // an unaligned access.
  auto raw = [&](uint32_t x, uint32_t y) {
    uint16_t value;
    std::memcpy(&value, &screen.frameBuffer[(y * 400 + x) * 2], 2);
    return value;
  };
  const uint32_t left = (400 - 190) / 2, top = 300 - 97;
  for (uint32_t y = top; y < top + 16; ++y)
    for (uint32_t x = left; x < left + 190; ++x) {
      // Red stays at 21 and green at 0 while blue runs through all 32 levels, so taking the
      // background from another channel gives different greys.
      const uint16_t value = static_cast<uint16_t>(0x5400 | (x % 32));
      std::memcpy(&screen.frameBuffer[(y * 400 + x) * 2], &value, 2);
    }
  ProgressBarState state;
  DrawProgressBar(&state);
  // Each channel keeps the upper five bits of the grey: 174 / 8 is 21, placed at bits 10, 5 and 0.
  auto five = [](uint32_t grey) { return static_cast<uint16_t>((grey / 8) << 10 | (grey / 8) << 5 | grey / 8); };
  EXPECT_EQ(raw(left + 1, top + 5), five(174)) << "segment 0, full";
  EXPECT_EQ(raw(left + 11, top + 5), five(92)) << "segment 1, full";
  // An edge pixel: the low five bits widened to eight, blended and narrowed again.
  const uint32_t v = (left + 0) % 32, b = v * 8 | v / 4;
  EXPECT_EQ(state.saved[0][5], b) << "row 1, column 0 is the sixth edge pixel";
  // Column 105 has blue 9, widened to 9 * 8 + 9 / 4 = 74. Blending with coverage 81 gives 174 *
  // 155 / 255 = 105, stored as 13 in every channel.
  EXPECT_EQ(raw(left, top + 1), five(((255 - 81) * b + 81 * 174) / 255));
  EXPECT_EQ(raw(left, top), 0x5400 | v) << "mask 0 leaves the pixel";

  UpdateHibernationProgress(&state, 0, 1);
  EXPECT_EQ(raw(left + 1, top + 5), five(230));
  // The blend starts again from the saved 74, not from the 13 now on the screen: (174 * 74 + 81 *
  // 230) / 255 is 123, stored as 15.
  EXPECT_EQ(raw(left, top + 1), five(((255 - 81) * b + 81 * 230) / 255));
}

TEST_F(ProgressBarTest, NoBarWithoutStateOrRoomOrFrameBuffer) {
  // One column too narrow for the 190-pixel bar, while the height of 120 leaves enough room, so
  // width alone decides.
  simfw::SimScreen &screen = Screen(189, 120);
  ProgressBarState state;
  std::memset(&state, 0x5A, sizeof state);
  DrawProgressBar(&state);
  // The update is called although no bar was drawn, because it has to check the room by itself.
  UpdateHibernationProgress(&state, 0, 5);
  ExpectBackgroundOnly(screen);
  for (const auto &segment : state.saved)
    for (uint8_t byte : segment) ASSERT_EQ(byte, 0x5A) << "nothing captured";

  // Starts over with a screen that has room, so the null state is the one reason left not to draw.
  SetUp();
  simfw::SimScreen &wide = Screen(400, 300);
  DrawProgressBar(nullptr);
  UpdateHibernationProgress(nullptr, 0, 5);
  ExpectBackgroundOnly(wide);
}

}  // namespace
