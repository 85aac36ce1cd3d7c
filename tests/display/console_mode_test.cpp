/*
 * Runs console initialisation and mode switching against simulated firmware and compares the
 * shared gDisplay state with the requests the firmware recorded. Initialisation has to come first:
 * it reads the current mode and takes the density and background colour from platform variables.
 * Later mode requests are compared with the remembered mode, so a test can tell a skipped firmware
 * call from a made one.
 */
#include "display/console_mode.h"
#include "tests/display/display_fixture.h"

namespace {

class ConsoleModeTest : public DisplayTest {};

TEST_F(ConsoleModeTest, InitialisationFailsWithoutConsoleControl) { EXPECT_EQ(ConsoleInitialize(), EFI_NOT_FOUND); }

TEST_F(ConsoleModeTest, InitialisationPassesAGetModeFailureOn) {
  simfw::InstallConsoleControl().getModeStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(ConsoleInitialize(), EFI_DEVICE_ERROR);
}

TEST_F(ConsoleModeTest, InitialisationTakesTheFirmwaresMode) {
  EXPECT_EQ(gDisplay.consoleMode, kConsoleModeGraphics);  // before the firmware is asked
  // Text differs from the mode assumed at the start, so the check below passes only if
  // initialisation took over the firmware's answer.
  simfw::SimConsoleControl &control = simfw::InstallConsoleControl(kConsoleModeText);
  ASSERT_EQ(ConsoleInitialize(), EFI_SUCCESS);
  EXPECT_EQ(gDisplay.consoleMode, kConsoleModeText);
  EXPECT_EQ(control.getModeCalls, 1);
  EXPECT_TRUE(control.setModeCalls.empty());
}

// The variable counts only when it is exactly one byte long: {2, 0} begins with a 2 but leaves
// high density off. Of the one-byte values tried, 2 and 3 turn it on.
TEST_F(ConsoleModeTest, HighDensityFollowsUiScale) {
  struct Case {
    const char *name;
    std::optional<simfw::Bytes> uiScale;
    bool highDensity;
  };
  const Case cases[] = {
      {"missing", std::nullopt, false}, {"1", simfw::Bytes{1}, false}, {"2", simfw::Bytes{2}, true},
      {"3", simfw::Bytes{3}, true},     {"0", simfw::Bytes{0}, false}, {"too long", simfw::Bytes{2, 0}, false},
  };
  for (const Case &c : cases) {
    // Clears the previous case's variable; the console control has to be installed again
    // afterwards, or initialisation would fail.
    simfw::Reset();
    simfw::InstallConsoleControl();
    if (c.uiScale) SetPlatformVariable(u"UIScale", *c.uiScale);
    ASSERT_EQ(ConsoleInitialize(), EFI_SUCCESS) << c.name;
    EXPECT_EQ(gDisplay.highDensity, c.highDensity) << c.name;
  }
}

TEST_F(ConsoleModeTest, BackgroundClearSetsTheBackgroundWhenItIsFourBytes) {
  struct Case {
    const char *name;
    std::optional<simfw::Bytes> value;
    uint32_t background;
  };
  // The four bytes are read as a little-endian word, so 0x11 ends up lowest in 0x44332211. Other
  // lengths are ignored whole, neither padded nor cut, and the background stays 0.
  const Case cases[] = {
      {"missing", std::nullopt, 0},
      {"blue, green, red, fourth", simfw::Bytes{0x11, 0x22, 0x33, 0x44}, 0x44332211},
      {"too short", simfw::Bytes{0x11, 0x22}, 0},
      {"too long", simfw::Bytes{1, 2, 3, 4, 5}, 0},
  };
  for (const Case &c : cases) {
    simfw::Reset();
    simfw::InstallConsoleControl();
    if (c.value) SetPlatformVariable(u"BackgroundClear", *c.value);
    ASSERT_EQ(ConsoleInitialize(), EFI_SUCCESS) << c.name;
    EXPECT_EQ(gDisplay.backgroundColour, c.background) << c.name;
  }
}

// The first argument selects text, the second forces the request even when the mode is already
// set.
TEST_F(ConsoleModeTest, SetModeAsksTheFirmwareOnlyForAChangeUnlessForced) {
  simfw::SimConsoleControl &control = simfw::InstallConsoleControl(kConsoleModeGraphics);
  ASSERT_EQ(ConsoleInitialize(), EFI_SUCCESS);

  EXPECT_EQ(SetConsoleMode(true, false), EFI_SUCCESS);
  EXPECT_EQ(SetConsoleMode(true, false), EFI_SUCCESS);
  EXPECT_EQ(control.setModeCalls, (std::vector<uint32_t>{kConsoleModeText}));
  EXPECT_EQ(gDisplay.consoleMode, kConsoleModeText);

  EXPECT_EQ(SetConsoleMode(true, true), EFI_SUCCESS);
  EXPECT_EQ(SetConsoleMode(true, true), EFI_SUCCESS);
  // One call from the unforced pair and two from the forced pair.
  EXPECT_EQ(control.setModeCalls.size(), 3u);

  EXPECT_EQ(SetConsoleMode(false, false), EFI_SUCCESS);
  EXPECT_EQ(control.setModeCalls.back(), kConsoleModeGraphics);
  EXPECT_EQ(control.mode, kConsoleModeGraphics);
}

// The remembered mode may change only after the firmware has accepted the request; otherwise a
// retry would be taken for no change and skipped.
TEST_F(ConsoleModeTest, SetModeFailureKeepsTheOldMode) {
  simfw::SimConsoleControl &control = simfw::InstallConsoleControl(kConsoleModeGraphics);
  ASSERT_EQ(ConsoleInitialize(), EFI_SUCCESS);
  control.setModeStatus = EFI_UNSUPPORTED;
  EXPECT_EQ(SetConsoleMode(true, false), EFI_UNSUPPORTED);
  EXPECT_EQ(gDisplay.consoleMode, kConsoleModeGraphics);
  // Still unchanged, so the next request goes to the firmware again.
  EXPECT_EQ(SetConsoleMode(true, false), EFI_UNSUPPORTED);
  EXPECT_EQ(control.setModeCalls.size(), 2u);
}

// The console control is installed, but initialisation has not run, so a real change is refused
// without reaching it.
TEST_F(ConsoleModeTest, SetModeBeforeInitialisationIsRefused) {
  simfw::SimConsoleControl &control = simfw::InstallConsoleControl();
  EXPECT_EQ(SetConsoleMode(false, false), EFI_SUCCESS);  // already the assumed mode
  EXPECT_EQ(SetConsoleMode(true, false), EFI_NOT_READY);
  EXPECT_TRUE(control.setModeCalls.empty());
}

}  // namespace
