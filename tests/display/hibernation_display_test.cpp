// The hibernation display as the resume starts it: the display prepared, the preview or
// the boot logo, the colour ramps for the platform, the progress bar.
#include <cstring>

#include "display/display_state.h"
#include "display/hibernation_display.h"
#include "display/pixel.h"
#include "tests/display/picture_fixture.h"
#include "tests/display/preview_reference.h"
#include "tools/lib/hibernation_image_writer.h"

#include <zlib.h>

namespace {

using namespace preview_reference;

// These dimensions fix the positions used below: the 190-pixel bar starts at column 65, row 103,
// and the 84 x 103 logo at column 118, row 48.
constexpr uint32_t kWidth = 320, kHeight = 200;
// Painted over the whole screen before a test, so a pixel that still holds it was not drawn.
constexpr uint32_t kMark = 0x00010203;

// Builds the screen, preview and restore status a resume would find. The helpers that compare
// pixels assume the default 320 x 200 size.
class HibernationDisplayTest : public PictureTest {
 protected:
  // The console in graphics mode over a marked screen; the display not prepared yet.
  simfw::SimScreen &Screen(uint32_t width = kWidth, uint32_t height = kHeight) {
    // The console must be in graphics mode and initialized before the display is prepared.
    // InitializeGraphics is deliberately not called here, since most tests check that
    // ShowHibernationDisplay does that preparation itself.
    simfw::InstallConsoleControl(kConsoleModeGraphics);
    EXPECT_EQ(ConsoleInitialize(), EFI_SUCCESS);
    simfw::SimScreen &screen = simfw::InstallGraphicsOutput({width, height});
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x) screen.Put(x, y, kMark);
    return screen;
  }
  static Bytes Preview(const Pixels &picture, uint32_t width = kWidth, uint32_t height = kHeight) {
    Bytes tables(768);
    // Three tables of 256 entries lie back to back, one per channel, and i % 256 restarts the
    // count in each. Every channel is halved, so 255 becomes 127, and colour mode can be told from
    // an untranslated copy.
    for (size_t i = 0; i < 768; ++i) tables[i] = static_cast<uint8_t>(i % 256 / 2);
    return BuildPreview({picture}, width, height, tables);
  }
  static Pixels Gradient() {
    Pixels pixels(kWidth * kHeight);
    // The column goes into red and the row into green, so a shifted or transposed picture does not
    // match. Columns from 256 on carry into the fourth byte: column 300 is 0x12C, which leaves red
    // 0x2C. That is why the colour test masks each channel when it computes its expectation.
    for (uint32_t k = 0; k < pixels.size(); ++k) pixels[k] = (k % kWidth) << 16 | (k / kWidth) << 8 | 0x40;
    return pixels;
  }
  // The vector must hold kWidth * kHeight pixels, row by row without padding.
  static bool ShowsPixels(const simfw::SimScreen &screen, const Pixels &pixels) {
    for (uint32_t y = 0; y < kHeight; ++y)
      for (uint32_t x = 0; x < kWidth; ++x)
        if (screen.Pixel(x, y) != pixels[y * kWidth + x]) return false;
    return true;
  }
  static bool ShowsLogo(const simfw::SimScreen &screen) {
    const BuiltInPicture &logo = BuiltInLogo(true, false);
    // RegionDiffers returns a description of the first difference, so an empty string means the
    // logo is there in full.
    return RegionDiffers(screen, (kWidth - 84) / 2, (kHeight - 103) / 2, 84, 103, Decoded(logo).data()).empty();
  }
  static void SetRestoreStatus(int32_t status) {
    // The variable holds a plain 32-bit word. The cast keeps the bit pattern, so -1 is stored as
    // 0xFFFFFFFF and reads back as -1.
    SetPlatformVariable(u"gfx-saved-config-restore-status", Word(static_cast<uint32_t>(status)));
  }
};

TEST_F(HibernationDisplayTest, GreyModeDrawsTheBlurredPreviewAndResetsTheColourTables) {
  simfw::SimScreen &screen = Screen();
  simfw::SimGraphicsConfiguration &configuration = simfw::InstallGraphicsConfiguration();
  SetRestoreStatus(-1);
  const Pixels picture = Gradient();
  const Bytes preview = Preview(picture);
  // Starts with a value the variable does not hold, so finding -1 afterwards proves that the
  // status was written.
  INT32 restoreStatus = 7;
  ShowHibernationDisplay(preview.data(), static_cast<UINT32>(preview.size()), 0, nullptr, false, false, &restoreStatus);
  EXPECT_EQ(restoreStatus, -1);
  EXPECT_TRUE(ShowsPixels(screen, Blurred(picture, kWidth, kHeight)));
  ASSERT_EQ(configuration.calls.size(), 2u);
  EXPECT_EQ(configuration.calls[0].offset, 4u) << "the display prepared for a resume";
  EXPECT_EQ(configuration.calls[0].request, 0u);
  // Grey mode has applied no ramps, so the second call carries a count of 0 and no tables, in
  // contrast to the 1024 entries of colour mode.
  EXPECT_EQ(configuration.calls[1].request, 2u);
  EXPECT_EQ(configuration.calls[1].count, 0u);
  EXPECT_FALSE(configuration.calls[1].tablesGiven);
}

TEST_F(HibernationDisplayTest, ColourModeHandsTheRampsToThePlatform) {
  simfw::SimScreen &screen = Screen();
  simfw::SimGraphicsConfiguration &configuration = simfw::InstallGraphicsConfiguration();
  const Pixels picture = Gradient();
  const Bytes preview = Preview(picture);
  ShowHibernationDisplay(preview.data(), static_cast<UINT32>(preview.size()), 0, nullptr, true, false, nullptr);
  Pixels expected(picture.size());
  for (size_t k = 0; k < picture.size(); ++k) {
    const uint32_t p = picture[k];
    // The preview's tables halve each channel, so this is the picture as it looks after
    // translation. No blur is applied in colour mode.
    expected[k] = ((p >> 16) & 0xFF) / 2 << 16 | ((p >> 8) & 0xFF) / 2 << 8 | (p & 0xFF) / 2;
  }
  EXPECT_TRUE(ShowsPixels(screen, expected));
  ASSERT_EQ(configuration.calls.size(), 2u);
  const simfw::GraphicsConfigurationCall &ramps = configuration.calls[1];
  EXPECT_EQ(ramps.request, 2u);
  ASSERT_EQ(ramps.count, 1024u);
  ASSERT_TRUE(ramps.tablesGiven);
  // A ramp stretches 256 table entries over 1024 positions and widens each byte to 16 bits by
  // multiplying by 257. Entry 1023 reads table index 255, which holds 127, giving 0x7F7F. Entry
  // 512 reads index 127, which holds 63, and entry 4 still reads index 0.
  EXPECT_EQ(ramps.red[1023], 127 * 257);
  EXPECT_EQ(ramps.green[512], (512 * 255 / 1023) / 2 * 257);
  EXPECT_EQ(ramps.blue[4], 0);
}

TEST_F(HibernationDisplayTest, WithoutAUsablePreviewGreyModeShowsTheBootLogo) {
  struct Case {
    const char *name;
    int32_t restoreStatus;
    bool mismatched, absent;
  };
  // Each case spoils one thing and leaves the rest usable. In the first, the preview itself is
  // good and the restore status of -2 alone must rule it out.
  for (const Case &c : {Case{"restore failed", -2, false, false}, Case{"another size", -1, true, false},
                        Case{"no preview", -1, false, true}}) {
    for (bool colour : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (colour ? ", colour" : ", grey"));
      // The test framework runs SetUp once per test, so it is called again here to give every
      // combination fresh firmware and an empty call list.
      SetUp();
      simfw::SimScreen &screen = Screen();
      simfw::SimGraphicsConfiguration &configuration = simfw::InstallGraphicsConfiguration();
      SetRestoreStatus(c.restoreStatus);
      // The small preview is well formed, but it describes 16 x 8 pixels on a 320 x 200 screen.
      const Bytes preview = c.mismatched ? Preview(Pixels(16 * 8, 0xFF), 16, 8) : Preview(Gradient());
      INT32 restoreStatus = 0;
      // An absent preview is a null pointer with the size left nonzero, so the pointer alone must
      // be enough to recognise it.
      ShowHibernationDisplay(c.absent ? nullptr : preview.data(), static_cast<UINT32>(preview.size()), 0, nullptr,
                             colour, false, &restoreStatus);
      EXPECT_EQ(restoreStatus, c.restoreStatus);
      // Colour mode has no substitute picture: the marked screen stays, and the one configuration
      // call is the preparation. Grey mode draws the logo and makes the second call that resets
      // the tables.
      if (colour) {
        EXPECT_TRUE(ShowsPixels(screen, Pixels(kWidth * kHeight, kMark))) << "nothing drawn";
        EXPECT_EQ(configuration.calls.size(), 1u);
        continue;
      }
      EXPECT_TRUE(ShowsLogo(screen));
      ASSERT_EQ(configuration.calls.size(), 2u);
      EXPECT_EQ(configuration.calls[1].count, 0u);
    }
  }
}

TEST_F(HibernationDisplayTest, TheProgressBarFollowsThePictureWhenAsked) {
  simfw::SimScreen &screen = Screen();
  ProgressBarState state;
  std::memset(&state, 0, sizeof state);
  const Bytes preview = Preview(Gradient());
  ShowHibernationDisplay(preview.data(), static_cast<UINT32>(preview.size()), 0, &state, false, false, nullptr);
  const uint32_t left = (kWidth - 190) / 2, top = kHeight - 97;
  // Column 1 and column 11 are the second pixels of segments 0 and 1, where the bar is opaque. The
  // first segment is drawn as the current one in 174, the next as still to come in 92.
  EXPECT_EQ(screen.Pixel(left + 1, top + 5), 174u * 0x010101u);
  EXPECT_EQ(screen.Pixel(left + 11, top + 5), 92u * 0x010101u);
  const Pixels blurred = Blurred(Gradient(), kWidth, kHeight);
  // The first partly covered pixel of a segment is column 1 of row 0, because column 0 there is
  // fully transparent. Its saved byte must come from the blurred picture, which proves the preview
  // is drawn before the bar captures its background.
  EXPECT_EQ(state.saved[0][0], PixelBlue(blurred[top * kWidth + left + 1])) << "captured over the preview";
}

TEST_F(HibernationDisplayTest, AFailedPreparationOrNoFrameBufferDrawsNothing) {
  simfw::SimScreen &screen = Screen();
  simfw::SimGraphicsConfiguration &configuration = simfw::InstallGraphicsConfiguration();
  // The platform refuses the preparation, so the function gives up before it reads the restore
  // status: the 5 survives and the mark stays on every pixel.
  configuration.configureStatus = EFI_DEVICE_ERROR;
  ProgressBarState state;
  const Bytes preview = Preview(Gradient());
  INT32 restoreStatus = 5;
  ShowHibernationDisplay(preview.data(), static_cast<UINT32>(preview.size()), 0, &state, false, false, &restoreStatus);
  EXPECT_EQ(restoreStatus, 5);
  EXPECT_TRUE(ShowsPixels(screen, Pixels(kWidth * kHeight, kMark)));

  SetUp();
  simfw::InstallConsoleControl(kConsoleModeGraphics);
  ASSERT_EQ(ConsoleInitialize(), EFI_SUCCESS);
  // This mode offers blits but no linear frame buffer. The empty blit list shows that not even the
  // logo is tried, although blits could have drawn it.
  simfw::SimScreen &bltOnly = simfw::InstallGraphicsOutput({kWidth, kHeight, 0, PixelBltOnly});
  ShowHibernationDisplay(preview.data(), static_cast<UINT32>(preview.size()), 0, &state, false, false, &restoreStatus);
  EXPECT_TRUE(bltOnly.blits.empty());
}

// The loader's pointers are 32-bit: a frame buffer above 4 GiB would be written at its low
// word. simfw publishes such a base with the low word naming the real pixels, so a
// truncated write shows on the screen; the firmware's blits still reach it.
TEST_F(HibernationDisplayTest, AFrameBufferAbove4GiBGetsNoDirectDrawing) {
  const Bytes preview = Preview(Gradient());
  for (bool colour : {false, true}) {
    SCOPED_TRACE(colour ? "colour" : "grey");
    SetUp();
    simfw::InstallConsoleControl(kConsoleModeGraphics);
    ASSERT_EQ(ConsoleInitialize(), EFI_SUCCESS);
    simfw::ScreenMode mode{kWidth, kHeight};
    // Set before the output is installed, because the mode decides which base address the screen
    // publishes.
    mode.aboveFourGiB = true;
    simfw::SimScreen &screen = simfw::InstallGraphicsOutput(mode);
    for (uint32_t y = 0; y < kHeight; ++y)
      for (uint32_t x = 0; x < kWidth; ++x) screen.Put(x, y, kMark);
    simfw::SimGraphicsConfiguration &configuration = simfw::InstallGraphicsConfiguration();
    ProgressBarState state;
    std::memset(&state, 0, sizeof state);
    ShowHibernationDisplay(preview.data(), static_cast<UINT32>(preview.size()), 0, &state, colour, false, nullptr);
    EXPECT_EQ(gDisplay.frameBufferBase, screen.FrameBufferBase()) << "kept whole for the kernel";
    // Would turn all 19 segments to the finished grey if a bar were in place. Called here to show
    // that an update also keeps away from such a frame buffer.
    UpdateHibernationProgress(&state, 0, 19);
    if (colour) {
      EXPECT_TRUE(ShowsPixels(screen, Pixels(kWidth * kHeight, kMark))) << "nothing drawn";
      EXPECT_EQ(configuration.calls.size(), 1u) << "no colour tables without a preview";
      continue;
    }
    EXPECT_TRUE(ShowsLogo(screen)) << "the logo goes through the firmware's blits";
    const uint32_t left = (kWidth - 190) / 2, top = kHeight - 97;
    // Row 108 crosses the logo, but columns 66 and 250 lie outside its columns 118 to 201. They
    // must therefore match column 0, which is plain background. Column 250 belongs to the last
    // segment, so both ends of the bar are covered.
    EXPECT_EQ(screen.Pixel(left + 1, top + 5), screen.Pixel(0, top + 5)) << "no progress bar";
    EXPECT_EQ(screen.Pixel(left + 185, top + 5), screen.Pixel(0, top + 5)) << "no progress bar";
  }
}

TEST_F(HibernationDisplayTest, AReadyDisplayIsNotPreparedAgain) {
  simfw::SimScreen &screen = Screen();
  ASSERT_EQ(InitializeGraphics(), EFI_SUCCESS);
  // Installed after InitializeGraphics, so whatever it records can come from
  // ShowHibernationDisplay alone. The empty list also shows that the colour tables are not reset
  // here.
  simfw::SimGraphicsConfiguration &configuration = simfw::InstallGraphicsConfiguration();
  const Pixels picture = Gradient();
  const Bytes preview = Preview(picture);
  ShowHibernationDisplay(preview.data(), static_cast<UINT32>(preview.size()), 0, nullptr, false, true, nullptr);
  EXPECT_TRUE(configuration.calls.empty());
  EXPECT_TRUE(ShowsPixels(screen, Blurred(picture, kWidth, kHeight)));
}

}  // namespace

namespace {

// The image maker's colour preview, drawn by the loader: the screen the restore stub
// checks in a scenario must be the one the maker computed, which zlib's CRC-32 confirms.
TEST_F(HibernationDisplayTest, TheMakersColourPreviewShowsWhatTheMakerExpects) {
  // The bar starts 97 rows above the bottom and is painted over the preview, so the checksum
  // covers just the rows above it: 0 to 102 of 200.
  constexpr uint32_t kBarFromBottom = 97;
  simfw::SimScreen &screen = Screen();
  simfw::SimGraphicsConfiguration &configuration = simfw::InstallGraphicsConfiguration();
  SetRestoreStatus(-1);
  const Bytes preview = hibimage::MakePreview(kWidth, kHeight, 0, true);
  ProgressBarState state;
  ShowHibernationDisplay(preview.data(), static_cast<UINT32>(preview.size()), 0, &state, true, false, nullptr);
  // Row 0 is 0x0000FF40 before the tables (red reversed, green halved, blue XOR 0x55);
  // row 100 of 200 has level 127: 0x007F8040.
  EXPECT_EQ(screen.Pixel(0, 0), 0x00FF7F15u);
  // The tables turn red 0x7F into 0x80, halve green 0x80 to 0x40, and turn blue 0x40 into 0x15.
  EXPECT_EQ(screen.Pixel(kWidth - 1, 100), 0x00804015u);
  Bytes shown;
  // Adding on the left keeps the unsigned comparison right even for a screen lower than 97 rows,
  // where a subtraction would wrap around.
  for (uint32_t y = 0; y + kBarFromBottom < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      shown.resize(shown.size() + 4);
      // Pixels are serialized as four little-endian bytes, blue first, without row padding. The
      // checksum depends on this layout: 103 rows of 320 pixels make 131840 bytes.
      simfw::PutLe(shown, shown.size() - 4, screen.Pixel(x, y), 4);
    }
  EXPECT_EQ(hibimage::ColourScreenCrc32(kWidth, kHeight, kHeight - kBarFromBottom),
            crc32(0, shown.data(), static_cast<uInt>(shown.size())));
  ASSERT_FALSE(configuration.calls.empty());
  EXPECT_EQ(configuration.calls.back().count, 1024u);
}

}  // namespace
