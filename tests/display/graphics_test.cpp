/*
 * Exercises InitializeGraphics against simulated firmware: which drawing interface it takes, what
 * it leaves in gDisplay and the boot mode, and where the background colour comes from. The fixture
 * starts a text-mode console and runs ConsoleInitialize, then a test installs the interfaces it
 * wants before it calls InitializeGraphics. That order matters, because the call looks at what the
 * firmware offers at that moment. The two colour tests discard this start with simfw::Reset and
 * build a console that is already in graphics mode.
 */
#include "state/boot_mode.h"
#include "display/console_mode.h"
#include "display/graphics.h"
#include "display/pixel.h"
#include "tests/display/display_fixture.h"

namespace {

class DisplayGraphicsTest : public DisplayTest {
 protected:
  // Points at the console SetUp installed. A test that resets the firmware and still wants to look
  // at the console has to assign it again.
  simfw::SimConsoleControl *control = nullptr;
  void SetUp() override {
    DisplayTest::SetUp();
    control = &simfw::InstallConsoleControl(kConsoleModeText);
    ASSERT_EQ(ConsoleInitialize(), EFI_SUCCESS);
  }
};

TEST_F(DisplayGraphicsTest, SwitchesToGraphicsAndTakesGraphicsOutput) {
  const simfw::SimScreen &screen = simfw::InstallGraphicsOutput({1440, 900});
  // Both interfaces are present, so the null ugaDraw below shows that graphics output is
  // preferred, not merely that UGA was missing.
  simfw::InstallUgaDraw(1440, 900);
  ASSERT_EQ(InitializeGraphics(), EFI_SUCCESS);
  EXPECT_EQ(control->setModeCalls, (std::vector<uint32_t>{kConsoleModeGraphics}));
  EXPECT_EQ(gDisplay.consoleMode, kConsoleModeGraphics);
  EXPECT_NE(gDisplay.graphicsOutput, nullptr);
  EXPECT_EQ(gDisplay.ugaDraw, nullptr);
  EXPECT_TRUE(BootModeTest(BOOT_MODE_GRAPHICS));
  // The video information is found on the way.
  EXPECT_EQ(gDisplay.frameBufferBase, screen.FrameBufferBase());
  EXPECT_EQ(gDisplay.width, 1440u);
  EXPECT_EQ(gDisplay.height, 900u);
}

TEST_F(DisplayGraphicsTest, FallsBackToUgaDraw) {
  simfw::InstallUgaDraw(800, 600);
  ASSERT_EQ(InitializeGraphics(), EFI_SUCCESS);
  EXPECT_EQ(gDisplay.graphicsOutput, nullptr);
  EXPECT_NE(gDisplay.ugaDraw, nullptr);
  EXPECT_TRUE(BootModeTest(BOOT_MODE_GRAPHICS));
  EXPECT_EQ(gDisplay.frameBufferBase, 0u);  // UGA publishes no frame buffer
}

TEST_F(DisplayGraphicsTest, FailsWithoutADrawingInterface) {
  EXPECT_EQ(InitializeGraphics(), EFI_UNSUPPORTED);
  EXPECT_FALSE(BootModeTest(BOOT_MODE_GRAPHICS));
  EXPECT_EQ(gDisplay.graphicsOutput, nullptr);
  EXPECT_EQ(gDisplay.ugaDraw, nullptr);
}

TEST_F(DisplayGraphicsTest, AConsoleThatRefusesGraphicsEndsIt) {
  simfw::InstallGraphicsOutput();
  control->setModeStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(InitializeGraphics(), EFI_DEVICE_ERROR);
  EXPECT_FALSE(BootModeTest(BOOT_MODE_GRAPHICS));
  // The interface is installed, yet the pointer stays null: a refused mode switch leaves no
  // half-initialized display behind.
  EXPECT_EQ(gDisplay.graphicsOutput, nullptr);
}

TEST_F(DisplayGraphicsTest, BackgroundColourComesFromTheConfiguration) {
  struct Case {
    const char *name;
    const char *configuration;  // null: no configuration file
    uint32_t background;
  };
  // Red sits in the lowest byte of the integer: 255 gives pure red, and 305419896 is 0x12345678,
  // so red 0x78, green 0x56, blue 0x34, with 0x12 dropped. A missing key keeps the default grey,
  // but a key of the wrong type reads as 0 and gives black.
  const Case cases[] = {
      {"no configuration", nullptr, PixelFromRgb(0xBF, 0xBF, 0xBF)},
      {"no such key", "<key>Other</key><integer>255</integer>", PixelFromRgb(0xBF, 0xBF, 0xBF)},
      {"red", "<key>Background Color</key><integer>255</integer>", PixelFromRgb(0xFF, 0, 0)},
      {"high bits ignored", "<key>Background Color</key><integer>305419896</integer>", PixelFromRgb(0x78, 0x56, 0x34)},
      {"negative", "<key>Background Color</key><integer>-1</integer>", PixelFromRgb(0xFF, 0xFF, 0xFF)},
      {"not an integer", "<key>Background Color</key><string>red</string>", PixelFromRgb(0, 0, 0)},
  };
  for (const Case &c : cases) {
    simfw::Reset();
    simfw::InstallConsoleControl(kConsoleModeGraphics);
    ASSERT_EQ(ConsoleInitialize(), EFI_SUCCESS);
    simfw::InstallGraphicsOutput();
    if (c.configuration) UseConfiguration(c.configuration);
    ASSERT_EQ(InitializeGraphics(), EFI_SUCCESS) << c.name;
    EXPECT_EQ(gDisplay.backgroundColour, c.background) << c.name;
  }
}

TEST_F(DisplayGraphicsTest, TheConfiguredColourReplacesBackgroundClear) {
  simfw::Reset();
  control = &simfw::InstallConsoleControl(kConsoleModeGraphics);
  // The variable's bytes run blue, green, red, reserved, hence the reversed order in the first
  // expectation. With no configuration file, InitializeGraphics then puts the default grey over
  // it.
  SetPlatformVariable(u"BackgroundClear", {0x11, 0x22, 0x33, 0});
  ASSERT_EQ(ConsoleInitialize(), EFI_SUCCESS);
  EXPECT_EQ(gDisplay.backgroundColour, PixelFromRgb(0x33, 0x22, 0x11));
  simfw::InstallGraphicsOutput();
  ASSERT_EQ(InitializeGraphics(), EFI_SUCCESS);
  EXPECT_EQ(gDisplay.backgroundColour, PixelFromRgb(0xBF, 0xBF, 0xBF));
  EXPECT_TRUE(control->setModeCalls.empty()) << "already in graphics mode";
}

}  // namespace
