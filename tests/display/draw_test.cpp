/*
 * Draws through both firmware graphics interfaces, UGA draw and graphics output, on simulated
 * screens and checks the resulting pixels as well as the recorded blit calls. The console is
 * initialised first, then an interface is installed, and InitializeGraphics picks it up before any
 * drawing. Counting the recorded calls shows whether a bad request was stopped before the firmware
 * or failed inside it.
 */
#include <vector>

#include "display/console_mode.h"
#include "display/draw.h"
#include "display/graphics.h"
#include "display/pixel.h"
#include "tests/display/display_fixture.h"

namespace {

constexpr uint32_t kRed = PixelFromRgb(0xFF, 0, 0);
constexpr uint32_t kGreen = PixelFromRgb(0, 0xFF, 0);

class DisplayDrawTest : public DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    simfw::InstallConsoleControl(kConsoleModeGraphics);
    ASSERT_EQ(ConsoleInitialize(), EFI_SUCCESS);
  }
  // Installs one interface and lets the display code find it. An ASSERT cannot be used here
  // because the method returns a value, so a failed initialisation is only recorded.
  simfw::SimScreen &Screen(bool uga, uint32_t width = 64, uint32_t height = 48) {
    simfw::SimScreen &screen =
        uga ? simfw::InstallUgaDraw(width, height) : simfw::InstallGraphicsOutput({width, height, width + 16, 1});
    EXPECT_EQ(InitializeGraphics(), EFI_SUCCESS);
    return screen;
  }
};

TEST_F(DisplayDrawTest, FillAndBlitReachTheScreenThroughEitherInterface) {
  for (bool uga : {false, true}) {
    SCOPED_TRACE(uga ? "UGA draw" : "graphics output");
    SetUp();  // a fresh firmware
    simfw::SimScreen &screen = Screen(uga);

    ASSERT_EQ(FillRectangle(2, 3, 4, 5, kRed), EFI_SUCCESS);
    // The rectangle covers columns 2 to 5 and rows 3 to 7. Its first and last pixels are tested,
    // then the neighbours one column and one row beyond the end.
    EXPECT_EQ(screen.Pixel(2, 3), kRed);
    EXPECT_EQ(screen.Pixel(5, 7), kRed);
    EXPECT_EQ(screen.Pixel(6, 7), 0u);
    EXPECT_EQ(screen.Pixel(5, 8), 0u);

    // Rows of exactly w pixels, one after another.
    std::vector<uint32_t> pixels(3 * 2);
    // Starting at 1 keeps every pixel different from its neighbours and from the 0 of an untouched
    // screen.
    for (uint32_t i = 0; i < pixels.size(); ++i) pixels[i] = PixelFromRgb(0, 0, static_cast<uint8_t>(i + 1));
    ASSERT_EQ(BlitToScreen(10, 20, 3, 2, pixels.data()), EFI_SUCCESS);
    for (uint32_t row = 0; row < 2; ++row)
      for (uint32_t column = 0; column < 3; ++column)
        EXPECT_EQ(screen.Pixel(10 + column, 20 + row), pixels[row * 3 + column]) << row << "," << column;

    ASSERT_EQ(screen.blits.size(), 2u);
    const simfw::BlitCall &fill = screen.blits[0];
    // Operation 0 fills the screen from a single pixel and operation 2 copies a buffer to the
    // screen; both interfaces use the same numbers.
    EXPECT_EQ(fill.operation, 0u);
    EXPECT_EQ(fill.firstPixel, kRed);
    const simfw::BlitCall &copy = screen.blits[1];
    EXPECT_EQ(copy.operation, 2u);
    EXPECT_EQ(copy.sourceX, 0u);
    EXPECT_EQ(copy.sourceY, 0u);
    EXPECT_EQ(copy.destinationX, 10u);
    EXPECT_EQ(copy.destinationY, 20u);
    EXPECT_EQ(copy.width, 3u);
    EXPECT_EQ(copy.height, 2u);
    // A delta of 0 tells the firmware that the buffer's rows follow each other without gaps.
    EXPECT_EQ(copy.delta, 0u);
  }
}

TEST_F(DisplayDrawTest, RectanglesOffTheScreenAreRefusedBeforeTheFirmwareSeesThem) {
  struct Case {
    const char *name;
    UINTN x, y, w, h;
    EFI_STATUS status;
  };
  // Eight below zero in unsigned arithmetic. Adding a width of 16 wraps round to 8, which lies
  // inside the 64 columns, so a bounds check that simply adds origin and size would accept it.
  const UINTN huge = static_cast<UINTN>(-8);
  const Case cases[] = {
      {"touching the right and bottom edges", 60, 40, 4, 8, EFI_SUCCESS},
      {"whole screen", 0, 0, 64, 48, EFI_SUCCESS},
      {"one column too wide", 61, 0, 4, 1, EFI_INVALID_PARAMETER},
      {"one row too high", 0, 41, 1, 8, EFI_INVALID_PARAMETER},
      {"left of the screen after wrapping", huge, 0, 16, 1, EFI_INVALID_PARAMETER},
      {"above the screen after wrapping", 0, huge, 1, 16, EFI_INVALID_PARAMETER},
      {"wider than the screen", 0, 0, 65, 1, EFI_INVALID_PARAMETER},
      {"origin past the edge", 65, 0, 0, 0, EFI_INVALID_PARAMETER},
  };
  for (bool uga : {false, true}) {
    SetUp();  // a fresh firmware
    simfw::SimScreen &screen = Screen(uga);
    for (const Case &c : cases) {
      const size_t before = screen.blits.size();
      // A refused case gets a single pixel, since its size may be too large to allocate and its
      // pixels must not be read anyway.
      std::vector<uint32_t> pixels(c.status == EFI_SUCCESS ? c.w * c.h : 1, kGreen);
      EXPECT_EQ(FillRectangle(c.x, c.y, c.w, c.h, kRed), c.status) << c.name << (uga ? " (UGA)" : "");
      EXPECT_EQ(BlitToScreen(c.x, c.y, c.w, c.h, pixels.data()), c.status) << c.name << (uga ? " (UGA)" : "");
      // An accepted case adds one fill and one copy; a refused one must add nothing.
      EXPECT_EQ(screen.blits.size(), before + (c.status == EFI_SUCCESS ? 2 : 0)) << c.name;
    }
  }
}

TEST_F(DisplayDrawTest, BothInterfacesPresentUsesGraphicsOutput) {
  simfw::SimScreen &output = simfw::InstallGraphicsOutput({64, 48});
  simfw::SimScreen &uga = simfw::InstallUgaDraw(64, 48);
  ASSERT_EQ(InitializeGraphics(), EFI_SUCCESS);
  ASSERT_EQ(FillRectangle(0, 0, 1, 1, kRed), EFI_SUCCESS);
  EXPECT_EQ(output.blits.size(), 1u);
  EXPECT_TRUE(uga.blits.empty());
}

// Set-up installs only the console control, so all three calls have no screen to draw on and must
// say so.
TEST_F(DisplayDrawTest, WithoutAnInterfaceNothingIsDrawn) {
  const uint32_t pixel = kRed;
  EXPECT_EQ(FillRectangle(0, 0, 1, 1, kRed), EFI_UNSUPPORTED);
  EXPECT_EQ(BlitToScreen(0, 0, 1, 1, &pixel), EFI_UNSUPPORTED);
  EXPECT_EQ(ClearScreen(), EFI_UNSUPPORTED);
}

TEST_F(DisplayDrawTest, AFirmwareFailureIsPassedOn) {
  simfw::SimScreen &screen = Screen(false);
  screen.failBlits = EFI_DEVICE_ERROR;
  const uint32_t pixel = kRed;
  EXPECT_EQ(FillRectangle(0, 0, 1, 1, kRed), EFI_DEVICE_ERROR);
  EXPECT_EQ(BlitToScreen(0, 0, 1, 1, &pixel), EFI_DEVICE_ERROR);
  // The firmware would still answer with a device error, so this status shows that a null buffer
  // is caught before it is called.
  EXPECT_EQ(BlitToScreen(0, 0, 1, 1, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(DisplayDrawTest, ClearScreenPaintsTheWholeScreenInTheBackgroundColour) {
  // 65280 is 0x00FF00: the configured number has red in its third byte, green in its second and
  // blue in its lowest.
  UseConfiguration("<key>Background Color</key><integer>65280</integer>");  // green
  simfw::SimScreen &screen = Screen(false, 40, 30);
  // Leaves something on the screen that the clear has to paint over.
  ASSERT_EQ(FillRectangle(5, 5, 2, 2, kRed), EFI_SUCCESS);
  ASSERT_EQ(ClearScreen(), EFI_SUCCESS);
  for (uint32_t y = 0; y < 30; ++y)
    for (uint32_t x = 0; x < 40; ++x) ASSERT_EQ(screen.Pixel(x, y), kGreen) << x << "," << y;
  const simfw::BlitCall &clear = screen.blits.back();
  EXPECT_EQ(clear.width, 40u);
  EXPECT_EQ(clear.height, 30u);
}

}  // namespace
