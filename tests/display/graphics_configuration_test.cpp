/*
 * Drives display preparation and colour-table loading against a simulated graphics configuration
 * interface that records each call with its offset and request. PrepareDisplay is the entry point:
 * it looks the interface up, refreshes the saved restore status and makes the calls its two
 * switches ask for. ApplyColourTables relies on that lookup and does nothing until it has
 * happened. Because the lookup result is remembered, tests that need another one start from a
 * reset.
 */
#include <vector>

#include "display/graphics_configuration.h"
#include "tests/display/display_fixture.h"

namespace {

class DisplayConfigurationTest : public DisplayTest {};

// What the interface saw, as (offset, request) pairs; request is 0 for offset 12.
std::vector<std::pair<uint32_t, uint32_t>> Seen(const simfw::SimGraphicsConfiguration &configuration) {
  std::vector<std::pair<uint32_t, uint32_t>> seen;
  for (const auto &call : configuration.calls) {
    seen.emplace_back(call.offset, call.request);
    // Calls at offset 4 can carry colour tables. The ones made by PrepareDisplay must not, and
    // this is checked here for every case that uses the helper.
    if (call.offset == 4) {
      EXPECT_EQ(call.count, 0u) << "no tables from PrepareDisplay";
      EXPECT_FALSE(call.tablesGiven);
    }
  }
  return seen;
}

TEST_F(DisplayConfigurationTest, TheSwitchesSelectTheEntries) {
  using Calls = std::vector<std::pair<uint32_t, uint32_t>>;
  struct Case {
    bool first, second;
    Calls calls;
  };
  // The second switch alone makes one plain request. Only together with the first does a
  // colour-table request follow it, after the preparation at offset 12.
  const Case cases[] = {
      {false, false, {}},
      {true, false, {{12, 0}}},
      {false, true, {{4, GRAPHICS_CONFIGURATION_PLAIN}}},
      {true, true, {{12, 0}, {4, GRAPHICS_CONFIGURATION_PLAIN}, {4, GRAPHICS_CONFIGURATION_COLOUR_TABLES}}},
  };
  for (const Case &c : cases) {
    // Also drops the remembered lookup, so the interface installed next is the one that gets used.
    simfw::Reset();
    const simfw::SimGraphicsConfiguration &configuration = simfw::InstallGraphicsConfiguration();
    EXPECT_EQ(PrepareDisplay(c.first, c.second), EFI_SUCCESS);
    EXPECT_EQ(Seen(configuration), c.calls) << c.first << c.second;
  }
}

TEST_F(DisplayConfigurationTest, TheLastPreparationDecidesTheResult) {
  struct Case {
    bool first, second;
    EFI_STATUS prepare, configure, result;
  };
  // With both switches on, an error from the first step is covered by the success of the second.
  // With both off, no call is made, so the two prepared errors cannot surface.
  const Case cases[] = {
      {true, false, EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_DEVICE_ERROR},
      {false, true, EFI_SUCCESS, EFI_NOT_READY, EFI_NOT_READY},
      {true, true, EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_SUCCESS},
      {true, true, EFI_SUCCESS, EFI_NOT_READY, EFI_NOT_READY},
      {false, false, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    simfw::Reset();
    simfw::SimGraphicsConfiguration &configuration = simfw::InstallGraphicsConfiguration();
    configuration.prepareStatus = c.prepare;
    configuration.configureStatus = c.configure;
    EXPECT_EQ(PrepareDisplay(c.first, c.second), c.result) << c.first << c.second;
  }
}

TEST_F(DisplayConfigurationTest, WithoutTheInterfaceEverythingSucceedsQuietly) {
  EXPECT_EQ(PrepareDisplay(true, true), EFI_SUCCESS);
  // It was looked for once; one installed later is not used.
  const simfw::SimGraphicsConfiguration &late = simfw::InstallGraphicsConfiguration();
  EXPECT_EQ(PrepareDisplay(true, true), EFI_SUCCESS);
  // Valid tables, so the success below comes from the absent interface and not from an empty
  // request.
  std::vector<UINT16> ramp(1024, 7);
  EXPECT_EQ(ApplyColourTables(1024, ramp.data(), ramp.data(), ramp.data()), EFI_SUCCESS);
  EXPECT_TRUE(late.calls.empty());
}

TEST_F(DisplayConfigurationTest, ColourTablesGoToTheInterfaceOncePrepareDisplayFoundIt) {
  simfw::SimGraphicsConfiguration &configuration = simfw::InstallGraphicsConfiguration();
  std::vector<UINT16> red(1024), green(1024), blue(1024);
  for (UINT16 i = 0; i < 1024; ++i) {
    // The largest value is 1023 * 64 = 65472, which still fits 16 bits. The three ramps differ, so
    // swapped channels would be noticed.
    red[i] = static_cast<UINT16>(i * 64);
    green[i] = static_cast<UINT16>(i);
    blue[i] = static_cast<UINT16>(0xFFFF - i);
  }
  EXPECT_EQ(ApplyColourTables(1024, red.data(), green.data(), blue.data()), EFI_SUCCESS);
  EXPECT_TRUE(configuration.calls.empty()) << "not found before PrepareDisplay";

  // With both switches off this makes the interface known without calling it, which is why the
  // table request below is the only recorded call.
  ASSERT_EQ(PrepareDisplay(false, false), EFI_SUCCESS);
  configuration.configureStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(ApplyColourTables(1024, red.data(), green.data(), blue.data()), EFI_DEVICE_ERROR);
  ASSERT_EQ(configuration.calls.size(), 1u);
  const simfw::GraphicsConfigurationCall &call = configuration.calls[0];
  EXPECT_EQ(call.offset, 4u);
  EXPECT_EQ(call.request, GRAPHICS_CONFIGURATION_COLOUR_TABLES);
  EXPECT_EQ(call.count, 1024u);
  EXPECT_EQ(call.red, std::vector<uint16_t>(red.begin(), red.end()));
  EXPECT_EQ(call.green, std::vector<uint16_t>(green.begin(), green.end()));
  EXPECT_EQ(call.blue, std::vector<uint16_t>(blue.begin(), blue.end()));

  configuration.configureStatus = EFI_SUCCESS;
  // A count of 0 with null tables is still passed to the interface and not dropped as empty.
  EXPECT_EQ(ApplyColourTables(0, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(configuration.calls.back().count, 0u);
  EXPECT_FALSE(configuration.calls.back().tablesGiven);
}

// The stored status changes only when PrepareDisplay finds a 4-byte variable. It runs without the
// interface here, so the refresh does not depend on it.
TEST_F(DisplayConfigurationTest, RestoreStatusIsRefreshedOnlyByPrepareDisplay) {
  EXPECT_EQ(gDisplay.graphicsRestoreStatus, -1);
  ASSERT_EQ(PrepareDisplay(false, false), EFI_SUCCESS);
  EXPECT_EQ(gDisplay.graphicsRestoreStatus, -1) << "missing variable keeps the value";

  // Stored as 0xFFFFFFFE and read back as a signed number. Writing the variable alone has no
  // effect, as the next check shows.
  SetPlatformVariable(u"gfx-saved-config-restore-status", Word(static_cast<uint32_t>(-2)));
  EXPECT_EQ(gDisplay.graphicsRestoreStatus, -1);
  ASSERT_EQ(PrepareDisplay(false, false), EFI_SUCCESS);
  EXPECT_EQ(gDisplay.graphicsRestoreStatus, -2);

  // Two bytes are ignored as a whole, so the earlier -2 stays and is not reset to -1.
  SetPlatformVariable(u"gfx-saved-config-restore-status", {5, 0});  // not a 4-byte value
  ASSERT_EQ(PrepareDisplay(false, false), EFI_SUCCESS);
  EXPECT_EQ(gDisplay.graphicsRestoreStatus, -2);

  SetPlatformVariable(u"gfx-saved-config-restore-status", Word(3));
  // The refresh also happens with a switch on.
  ASSERT_EQ(PrepareDisplay(true, false), EFI_SUCCESS);
  EXPECT_EQ(gDisplay.graphicsRestoreStatus, 3);
}

}  // namespace
