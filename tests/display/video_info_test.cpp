/*
 * Checks what QueryVideoInfo reports for different simulated screens, both in the caller's
 * BootVideo and in the shared gDisplay, and which frame buffers FrameBufferDirectlyDrawable
 * accepts. The query tests install the simulated protocols first and then go through Query, which
 * pre-fills the structure so that stale fields show. A frame buffer once found stays in gDisplay
 * and answers later queries, so the protocols must be in place before the first query of a test.
 * The last test runs no query and writes gDisplay itself.
 */
#include "display/graphics.h"
#include "tests/display/display_fixture.h"

namespace {

// Must match the fill byte in Query: four bytes of 0xA5 read back as this word.
constexpr uint32_t kUntouched = 0xA5A5A5A5;

class VideoInfoTest : public DisplayTest {
 protected:
  static BootVideo Query(EFI_STATUS expected) {
    BootVideo video;
    // The pattern tells a field that was set to 0 from one that was never written, so the tests
    // that expect 0 after a failure prove that the query cleared it.
    std::memset(&video, 0xA5, sizeof video);
    EXPECT_EQ(QueryVideoInfo(&video), expected);
    EXPECT_EQ(video.displayMode, kUntouched) << "word 1 belongs to the caller";
    return video;
  }
};

TEST_F(VideoInfoTest, BitsPerPixelAndBytesPerRowFollowThePixelFormat) {
  struct Case {
    const char *name;
    simfw::ScreenMode mode;
    uint32_t bitsPerPixel;
    uint32_t bytesPerRow;
  };
  // The row length comes from the scan line, not the visible width: 2048 pixels x 4 bytes = 8192
  // for the 1920-pixel screen. A scan line of 0 counts as the width, 800 x 4 = 3200. The 10-10-10
  // masks cover 30 bits and are reported as 32.
  const Case cases[] = {
      {"blue-green-red with a wide scan line", {1920, 1080, 2048, 1}, 32, 8192},
      {"red-green-blue", {800, 600, 0, 0}, 32, 3200},
      {"5-6-5 bit masks", {640, 480, 640, 2, 0xF800, 0x07E0, 0x001F}, 16, 1280},
      {"10-10-10 bit masks round up", {1024, 768, 1024, 2, 0x3FF00000, 0x000FFC00, 0x000003FF}, 32, 4096},
      {"5-5-5 bit masks round up", {320, 200, 320, 2, 0x7C00, 0x03E0, 0x001F, 0x8000}, 16, 640},
  };
  for (const Case &c : cases) {
    // Each case needs a fresh start, or the screen found for the case before would answer this
    // query.
    simfw::Reset();
    const simfw::SimScreen &screen = simfw::InstallGraphicsOutput(c.mode);
    const BootVideo video = Query(EFI_SUCCESS);
    EXPECT_EQ(video.bitsPerPixel, c.bitsPerPixel) << c.name;
    EXPECT_EQ(video.bytesPerRow, c.bytesPerRow) << c.name;
    EXPECT_EQ(video.width, c.mode.width) << c.name;
    EXPECT_EQ(video.height, c.mode.height) << c.name;
    EXPECT_EQ(video.baseAddress, screen.FrameBufferBase()) << c.name;
    EXPECT_EQ(gDisplay.frameBufferBase, screen.FrameBufferBase()) << c.name;
    EXPECT_EQ(gDisplay.frameBufferSize, screen.frameBuffer.size()) << c.name;
  }
}

TEST_F(VideoInfoTest, BlitOnlyScreenHasNoFrameBuffer) {
  // Pixel format 3 is UEFI's blit-only format: the mode has a size but no linear frame buffer, so
  // even width and height must come back as 0.
  simfw::InstallGraphicsOutput({1024, 768, 1024, 3});
  const BootVideo video = Query(EFI_DEVICE_ERROR);
  EXPECT_EQ(video.baseAddress, 0u);
  EXPECT_EQ(video.width, 0u);
  EXPECT_EQ(video.height, 0u);
  EXPECT_EQ(video.bitsPerPixel, 0u);
  EXPECT_EQ(gDisplay.frameBufferSize, 0u);
}

TEST_F(VideoInfoTest, VendorInformationStandsInForAnUnusableScreen) {
  simfw::InstallGraphicsOutput({1024, 768, 1024, 3});
  // The values are base, size, bytes per row, width, height and bits per pixel, as the
  // expectations below read them back.
  simfw::InstallGraphicsInformation({0xC0000000, 0x300000, 4096, 1024, 768, 32});
  const BootVideo video = Query(EFI_SUCCESS);
  EXPECT_EQ(video.baseAddress, 0xC0000000u);
  EXPECT_EQ(video.bytesPerRow, 4096u);
  EXPECT_EQ(video.width, 1024u);
  EXPECT_EQ(video.height, 768u);
  EXPECT_EQ(video.bitsPerPixel, 32u);
  EXPECT_EQ(gDisplay.frameBufferSize, 0x300000u);
}

TEST_F(VideoInfoTest, BaseAboveFourGigabytesGivesItsLowWord) {
  simfw::InstallGraphicsInformation({0x1C0000000ULL, 0x300000, 4096, 1024, 768, 32});
  // The base in BootVideo has 32 bits, so 0x1C0000000 arrives as 0xC0000000 and the query still
  // succeeds; gDisplay keeps the full address.
  EXPECT_EQ(Query(EFI_SUCCESS).baseAddress, 0xC0000000u);
  EXPECT_EQ(gDisplay.frameBufferBase, 0x1C0000000ULL);
}

TEST_F(VideoInfoTest, FailingVendorInformationLeavesNoFrameBuffer) {
  // Held by reference so that the status can be changed between the two queries.
  simfw::SimGraphicsInformation &information =
      simfw::InstallGraphicsInformation({0xC0000000, 0x300000, 4096, 1024, 768, 32, EFI_DEVICE_ERROR});
  EXPECT_EQ(Query(EFI_DEVICE_ERROR).baseAddress, 0u);
  EXPECT_EQ(gDisplay.frameBufferBase, 0u);

  // Nothing was kept, so the next query asks again.
  information.status = EFI_SUCCESS;
  EXPECT_EQ(Query(EFI_SUCCESS).baseAddress, 0xC0000000u);
  // One failed call and one successful one; a remembered failure would have left the count at 1.
  EXPECT_EQ(information.calls, 2);
}

TEST_F(VideoInfoTest, NoScreenAtAll) {
  const BootVideo video = Query(EFI_DEVICE_ERROR);
  EXPECT_EQ(video.baseAddress, 0u);
  EXPECT_EQ(video.bitsPerPixel, 0u);
  // A null structure is allowed, and the result still tells whether a frame buffer was found.
  EXPECT_EQ(QueryVideoInfo(nullptr), EFI_DEVICE_ERROR);
}

TEST_F(VideoInfoTest, AFoundFrameBufferIsKept) {
  simfw::InstallGraphicsOutput({1024, 768});
  // With no structure to fill, the query still records the screen in gDisplay, where the base is
  // read next.
  ASSERT_EQ(QueryVideoInfo(nullptr), EFI_SUCCESS);
  const uint64_t base = gDisplay.frameBufferBase;
  // Later queries reuse what was found, even when the protocol goes away.
  simfw::UninstallProtocol(simfw::SystemTable()->ConsoleOutHandle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID);
  const BootVideo video = Query(EFI_SUCCESS);
  EXPECT_EQ(video.baseAddress, base);
  EXPECT_EQ(video.width, 1024u);
}

// The loader draws into the frame buffer through 32-bit pointers: only a frame buffer that
// lies wholly below 4 GiB can take that.
TEST_F(VideoInfoTest, DirectDrawingNeedsTheWholeFrameBufferBelow4GiB) {
  struct Case {
    const char *name;
    uint64_t base, size;
    uint32_t bytesPerRow, height;
    bool drawable;
  };
  // The end is exclusive: 0xFFD00000 + 0x300000 is exactly 4 GiB and passes, while 0xFFE00000 ends
  // 1 MiB beyond it. With no size, the rows count instead: 4096 x 768 = 0x300000. The size ~0 plus
  // 0x1000 wraps round to 0xFFF, so a plain 64-bit sum would look low. A base of 0 means that no
  // frame buffer is known.
  const Case cases[] = {
      {"low", 0x80000000, 0x300000, 4096, 768, true},
      {"ends at 4 GiB", 0xFFD00000, 0x300000, 4096, 768, true},
      {"crosses 4 GiB", 0xFFE00000, 0x300000, 4096, 768, false},
      {"above 4 GiB", 0x100000000, 0x300000, 4096, 768, false},
      {"low word of a high base", 0x8000000080000000, 0x300000, 4096, 768, false},
      {"no size: the rows cross 4 GiB", 0xFFE00000, 0, 4096, 768, false},
      {"no size: the rows fit", 0xFFD00000, 0, 4096, 768, true},
      {"size near the top of the range", 0x1000, ~0ull, 4096, 768, false},
      {"unknown", 0, 0x300000, 4096, 768, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Every case sets all four fields, so nothing carries over from the case before.
    gDisplay.frameBufferBase = c.base;
    gDisplay.frameBufferSize = c.size;
    gDisplay.bytesPerRow = c.bytesPerRow;
    gDisplay.height = c.height;
    EXPECT_EQ(FrameBufferDirectlyDrawable(), c.drawable);
  }
}

}  // namespace
