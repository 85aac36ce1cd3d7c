// The boot and failure logos, configured image files, and the panic picture.
#include "display/display_state.h"
#include "display/draw.h"
#include "display/pictures.h"
#include "display/pixel.h"
#include "firmware/file.h"
#include "firmware/firmware_refs.h"
#include "tests/display/picture_fixture.h"

namespace {

// The default background, which a cleared screen shows around a logo.
constexpr uint32_t kGrey = PixelFromRgb(0xBF, 0xBF, 0xBF);

// Supplies numbered source pictures, a boot volume for configured files, and a way to find the
// blit that put a picture on the screen.
class LogoTest : public PictureTest {
 protected:
  // A picture of width x height in the simulated decoders' format; pixel (row, column)
  // names its position.
  static std::vector<uint32_t> Numbered(uint32_t width, uint32_t height) {
    // Column and row take 12 bits each, so sizes up to 4096 stay distinct within 24 bits. The
    // fourth byte is then zero, which the image format treats as opaque, so decoding leaves the
    // numbers unchanged.
    std::vector<uint32_t> pixels(size_t{width} * height);
    for (uint32_t row = 0; row < height; ++row)
      for (uint32_t column = 0; column < width; ++column) pixels[size_t{row} * width + column] = row << 12 | column;
    return pixels;
  }
  // Opens the root folder of a new volume and makes it the boot volume, the place configured names
  // such as logo.img are looked up. Files may be added through the returned reference afterwards,
  // but before the drawing call that reads them.
  simfw::SimVolume &Volume() {
    simfw::SimVolume &volume = simfw::AddVolume(simfw::DevicePathBuilder().Pci(0, 1).End());
    void *interface = nullptr;
    EXPECT_EQ(gBS->HandleProtocol(volume.handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface), EFI_SUCCESS);
    auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(interface);
    EFI_FILE_PROTOCOL *folder = nullptr;
    EXPECT_EQ(fs->OpenVolume(fs, &folder), EFI_SUCCESS);
    FileSetBootVolume({folder, nullptr});
    return volume;
  }
  const simfw::BlitCall *LastCopy(const simfw::SimScreen &screen) {
    // Searches from the end, because clearing the screen may record blits before the picture's
    // own. Returns null when nothing was copied from a buffer.
    for (auto it = screen.blits.rbegin(); it != screen.blits.rend(); ++it)
      if (it->operation == EfiBltBufferToVideo) return &*it;
    return nullptr;
  }
};

TEST_F(LogoTest, BuiltInLogosAreCentredOnAClearedScreen) {
  struct Case {
    const char *name;
    bool isBootLogo, highDensity;
    uint32_t x, y, size;
  };
  // The high-density pictures have twice the width and height, so their origin moves too: the boot
  // logo starts at column 470, row 332, and its large form at 428, 281.
  const Case cases[] = {
      {"boot logo", true, false, (1024 - 84) / 2, (768 - 103) / 2, 84},
      {"boot logo, high density", true, true, (1024 - 168) / 2, (768 - 206) / 2, 168},
      {"failure logo", false, false, (1024 - 100) / 2, (768 - 100) / 2, 100},
      {"failure logo, high density", false, true, (1024 - 200) / 2, (768 - 200) / 2, 200},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    simfw::SimScreen &screen = Start(1024, 768, c.highDensity);
    // Row 5 lies outside every logo, so this line disappears only if the whole screen is cleared
    // first.
    for (uint32_t x = 0; x < 1024; ++x) screen.Put(x, 5, 0x123456);  // cleared away
    // Created after the setup, so the balance covers the allocations of DrawLogo and nothing
    // before it.
    const LeakCheck leaks;
    ASSERT_EQ(DrawLogo(c.isBootLogo), EFI_SUCCESS);
    leaks.ExpectBalanced(c.name);
    const BuiltInPicture &logo = BuiltInLogo(c.isBootLogo, c.highDensity);
    const std::vector<uint32_t> pixels = Decoded(logo);
    EXPECT_EQ(RegionDiffers(screen, c.x, c.y, logo.width, logo.height, pixels.data()), "");
    EXPECT_EQ(OthersNot(screen, c.x, c.y, logo.width, logo.height, kGrey), 0u);
    const simfw::BlitCall *copy = LastCopy(screen);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->destinationX, c.x);
    EXPECT_EQ(copy->destinationY, c.y);
    EXPECT_EQ(copy->width, c.size);
    EXPECT_TRUE(simfw::TimerEvents().empty()) << "no animation without a network boot";
  }
}

TEST_F(LogoTest, NothingIsDrawnWithoutAGraphicsScreen) {
  simfw::SimScreen &text = Start(1024, 768, false, kConsoleModeText);
  // Makes the frame buffer known first, which leaves text mode as the single reason why nothing is
  // drawn. Having nothing to draw on counts as success, not as an error.
  ASSERT_EQ(QueryVideoInfo(nullptr), EFI_SUCCESS) << "the frame buffer is known";
  EXPECT_EQ(DrawLogo(true), EFI_SUCCESS);
  EXPECT_EQ(DrawPanicPicture(), EFI_SUCCESS);
  EXPECT_TRUE(text.blits.empty()) << "text mode";

  SetUp();
  simfw::InstallConsoleControl(kConsoleModeGraphics);
  ASSERT_EQ(ConsoleInitialize(), EFI_SUCCESS);
  // The opposite situation: graphics mode is on, but the screen can be reached through blits
  // alone.
  simfw::SimScreen &bltOnly = simfw::InstallGraphicsOutput({1024, 768, 0, PixelBltOnly});
  ASSERT_EQ(InitializeGraphics(), EFI_SUCCESS);
  EXPECT_EQ(DrawLogo(false), EFI_SUCCESS);
  EXPECT_EQ(DrawPanicPicture(), EFI_SUCCESS);
  EXPECT_TRUE(bltOnly.blits.empty()) << "no frame buffer";
}

TEST_F(LogoTest, APictureLargerThanTheScreenIsRefusedWithoutDrawingIt) {
  // Smaller than the 84 x 103 boot logo in both directions, so centring would need a negative
  // origin.
  simfw::SimScreen &screen = Start(80, 60);
  EXPECT_EQ(DrawLogo(true), EFI_INVALID_PARAMETER);
  // An empty rectangle excludes nothing, so every pixel of the screen is counted.
  EXPECT_EQ(OthersNot(screen, 0, 0, 0, 0, kGrey), 0u) << "only the clearing reached the screen";
  EXPECT_EQ(DrawPanicPicture(), EFI_INVALID_PARAMETER);
  EXPECT_EQ(OthersNot(screen, 0, 0, 0, 0, kGrey), 0u);
}

TEST_F(LogoTest, ThePanicPictureIsCentredOverWhatIsOnTheScreen) {
  for (bool highDensity : {false, true}) {
    SCOPED_TRACE(highDensity ? "high density" : "normal density");
    SetUp();
    simfw::SimScreen &screen = Start(1280, 800, highDensity);
    // A colour other than the background, so clearing the screen before the picture would be seen.
    // The panic picture must leave the surrounding contents readable.
    const uint32_t mark = PixelFromRgb(1, 2, 3);
    ASSERT_EQ(FillRectangle(0, 0, 1280, 800, mark), EFI_SUCCESS);
    const LeakCheck leaks;
    ASSERT_EQ(DrawPanicPicture(), EFI_SUCCESS);
    leaks.ExpectBalanced();
    const BuiltInPicture &picture = BuiltInPanicPicture(highDensity);
    const uint32_t x = (1280 - picture.width) / 2, y = (800 - picture.height) / 2;
    // Written as plain numbers, since the position above follows from the picture's own width and
    // would move along unnoticed if that changed.
    EXPECT_EQ(x, highDensity ? 180u : 410u);
    EXPECT_EQ(RegionDiffers(screen, x, y, picture.width, picture.height, Decoded(picture).data()), "");
    EXPECT_EQ(OthersNot(screen, x, y, picture.width, picture.height, mark), 0u) << "the screen is not cleared";
  }
}

TEST_F(LogoTest, AConfiguredImageIsScaledToTheScreenOrFallsBackToTheBuiltInLogo) {
  struct Case {
    const char *name;
    uint32_t screenWidth, screenHeight;
    const char *scale;  // "Boot Logo Scale" member, or empty
    uint32_t width, height, x, y;
    bool builtIn;
  };
  // The scale is in thousandths: 500 turns 1600 x 1000 into 800 x 500. Without a key the smaller
  // screen uses 125, giving 200 x 125, while a screen of 1080 rows draws the image at full size.
  // Zero and negative values also mean full size. An image that still does not fit is replaced by
  // the built-in logo, as with 1600 columns on a screen of 1500.
  const Case cases[] = {
      {"default scale", 1440, 900, "", 200, 125, 620, 387, false},
      {"full-size screen", 1920, 1080, "", 1600, 1000, 160, 40, false},
      {"scale 0 draws it as it is", 1700, 1050, "<key>Boot Logo Scale</key><integer>0</integer>", 1600, 1000, 50, 25,
       false},
      {"scale 500", 1440, 900, "<key>Boot Logo Scale</key><integer>500</integer>", 800, 500, 320, 200, false},
      {"too wide when scaled", 1440, 900, "<key>Boot Logo Scale</key><integer>2000</integer>", 84, 103, 678, 398, true},
      {"too large unscaled", 1500, 1080, "", 84, 103, 708, 488, true},
      {"negative scale, too large unscaled", 1440, 900, "<key>Boot Logo Scale</key><integer>-3</integer>", 84, 103, 678,
       398, true},
  };
  // Each sample names the source pixel it came from. In the default case, column 66 of 200 reads
  // source column 528 and row 62 of 125 reads source row 496, so the expected value is 496 << 12 |
  // 528.
  const std::vector<uint32_t> source = Numbered(1600, 1000);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    simfw::SimScreen &screen = Start(c.screenWidth, c.screenHeight);
    Volume().AddFile("\\logo.img", simfw::ImageFile("SIMG", 1600, 1000, source));
    simfw::InstallImageDecoder("SIMG");
    UseConfiguration(std::string("<key>Boot Logo</key><string>logo.img</string>") + c.scale);
    const LeakCheck leaks;
    // Falling back to the built-in logo is still a success, so the result does not tell which
    // picture was drawn. The copied size and position below do.
    ASSERT_EQ(DrawLogo(true), EFI_SUCCESS);
    leaks.ExpectBalanced(c.name);  // the decoder's pixels too
    const simfw::BlitCall *copy = LastCopy(screen);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->width, c.width);
    EXPECT_EQ(copy->height, c.height);
    EXPECT_EQ(copy->destinationX, c.x);
    EXPECT_EQ(copy->destinationY, c.y);
    if (c.builtIn) {
      EXPECT_EQ(RegionDiffers(screen, c.x, c.y, 84, 103, Decoded(BuiltInLogo(true, false)).data()), "");
      // The built-in logo has no numbered pixels to sample.
      continue;
    }
    // Nearest-neighbour samples of the numbered source.
    for (uint32_t row : {0u, c.height / 2, c.height - 1})
      for (uint32_t column : {0u, c.width / 3, c.width - 1})
        EXPECT_EQ(screen.Pixel(c.x + column, c.y + row), (1000 * row / c.height) << 12 | (1600 * column / c.width))
            << row << "," << column;
  }
}

TEST_F(LogoTest, AConfiguredImageThatCannotBeDecodedGivesTheBuiltInLogo) {
  struct Case {
    const char *name;
    bool addFile;
    // The first bytes of a file that the decoder accepts. The test file starts with SIMG, so a
    // decoder for another signature declines it.
    const char *signature;  // of the decoder installed; empty: none
    EFI_STATUS dimensions, decode;
    size_t shortBy;
  };
  // Each case breaks a later step than the one before: finding the file, finding a decoder,
  // reading the dimensions, decoding, and finally the size of what was decoded.
  const Case cases[] = {
      {"no such file", false, "SIMG", EFI_SUCCESS, EFI_SUCCESS, 0},
      {"no decoder", true, "", EFI_SUCCESS, EFI_SUCCESS, 0},
      {"no decoder recognises it", true, "JPEG", EFI_SUCCESS, EFI_SUCCESS, 0},
      {"dimensions fail", true, "SIMG", EFI_DEVICE_ERROR, EFI_SUCCESS, 0},
      {"decoding fails", true, "SIMG", EFI_SUCCESS, EFI_VOLUME_CORRUPTED, 0},
      {"pixel buffer too small", true, "SIMG", EFI_SUCCESS, EFI_SUCCESS, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    simfw::SimScreen &screen = Start(1024, 768);
    simfw::SimVolume &volume = Volume();
    if (c.addFile) volume.AddFile("\\fail.img", simfw::ImageFile("SIMG", 40, 30, Numbered(40, 30)));
    if (*c.signature) {
      simfw::SimImageDecoder &decoder = simfw::InstallImageDecoder(c.signature);
      decoder.dimensionsStatus = c.dimensions;
      decoder.decodeStatus = c.decode;
      decoder.shortBy = c.shortBy;
    }
    UseConfiguration("<key>Boot Fail Logo</key><string>fail.img</string>");
    const LeakCheck leaks;
    // The error stays inside DrawLogo. The leak check matters most in the late cases, where the
    // file contents and perhaps the decoder's pixels are already allocated when the step fails.
    ASSERT_EQ(DrawLogo(false), EFI_SUCCESS);
    leaks.ExpectBalanced(c.name);
    EXPECT_EQ(RegionDiffers(screen, 462, 334, 100, 100, Decoded(BuiltInLogo(false, false)).data()), "");
  }
}

TEST_F(LogoTest, DecodedImagesAreLaidOverTheBackgroundAsTheirFourthByteSays) {
  Start(1024, 768);
  // The fourth byte is the share of background: 0x00 is opaque and 0xFF shows the background
  // alone. For 0x80 the red 0x30 becomes (48 * 127 + 191 * 128) / 255 = 119, which is 0x77. A
  // share of 1 takes white just down to 0xFE.
  Volume().AddFile("\\logo.img", simfw::ImageFile("SIMG", 4, 1, {0x80302010, 0x00302010, 0xFF302010, 0x01FFFFFF}));
  // Installed first and declining the file, so the search has to go on to the second decoder.
  simfw::InstallImageDecoder("JPEG");
  simfw::SimImageDecoder &second = simfw::InstallImageDecoder("SIMG");
  FirmwarePool<UINT32> pixels;
  UINT32 width = 0, height = 0;
  ASSERT_EQ(DecodeImageFile("logo.img", &pixels, &width, &height), EFI_SUCCESS);
  EXPECT_EQ(second.decodeCalls, 1) << "the first decoder that recognises the file";
  ASSERT_EQ(width, 4u);
  ASSERT_EQ(height, 1u);
  EXPECT_EQ(pixels.Get()[0] & 0xFFFFFF, 0x776F67u) << "blue 0x67, green 0x6F, red 0x77";
  EXPECT_EQ(pixels.Get()[1], 0x00302010u) << "opaque";
  EXPECT_EQ(pixels.Get()[2] & 0xFFFFFF, kGrey) << "the background only";
  EXPECT_EQ(pixels.Get()[3] & 0xFFFFFF, 0xFEFEFEu);

  // The first picture is still held at this point. The failing call must release it and clear both
  // dimensions, so a caller cannot go on with an old picture after an error.
  const size_t poolBefore = simfw::LivePoolBlocks();
  EXPECT_EQ(DecodeImageFile("none.img", &pixels, &width, &height), EFI_NOT_FOUND) << "a missing file";
  EXPECT_EQ(pixels.Get(), nullptr);
  EXPECT_EQ(simfw::LivePoolBlocks(), poolBefore - 1) << "the earlier pixels went back to the firmware";
  EXPECT_EQ(width, 0u);
  EXPECT_EQ(height, 0u);
}

TEST_F(LogoTest, DecoderLookupReportsWhyNoneServed) {
  Start(1024, 768);
  Volume().AddFile("\\logo.img", simfw::ImageFile("SIMG", 2, 2, Numbered(2, 2)));
  FirmwarePool<UINT32> pixels;
  UINT32 width = 0, height = 0;
  // The file exists, so this result means that no decoder was found, although a missing file gives
  // the same status.
  EXPECT_EQ(DecodeImageFile("logo.img", &pixels, &width, &height), EFI_NOT_FOUND) << "no decoder at all";
  simfw::SimImageDecoder &decoder = simfw::InstallImageDecoder("PNG!");
  EXPECT_EQ(DecodeImageFile("logo.img", &pixels, &width, &height), EFI_NOT_FOUND) << "none recognises it";
  // The decoder was asked once and declined, which tells this case from the one before, where
  // there was nobody to ask.
  EXPECT_EQ(decoder.recognizeCalls, 1);
  simfw::SimImageDecoder &simg = simfw::InstallImageDecoder("SIMG");
  simg.decodeStatus = EFI_VOLUME_CORRUPTED;
  // Once a decoder has accepted the file, its own error reaches the caller instead of the general
  // not-found status.
  EXPECT_EQ(DecodeImageFile("logo.img", &pixels, &width, &height), EFI_VOLUME_CORRUPTED) << "passed on";
  simg.decodeStatus = EFI_SUCCESS;
  // The decoder reports success but delivers less than the 2 x 2 pixels it announced. The result
  // has to be measured against the dimensions, or the blending would read past the end.
  simg.shortBy = 1;
  // The earlier calls failed and left pixels empty, so a balanced count means the short buffer
  // itself was given back.
  const LeakCheck leaks;
  EXPECT_EQ(DecodeImageFile("logo.img", &pixels, &width, &height), EFI_INVALID_PARAMETER) << "short pixels";
  leaks.ExpectBalanced("by a short decode");
}

}  // namespace
