#include <string>
#include <vector>

#include "console/console.h"
#include "firmware/firmware_refs.h"
#include "tests/display/display_fixture.h"

namespace {

using Writes = std::vector<std::u16string>;

class ConsolePrintTest : public DisplayTest {};

TEST_F(ConsolePrintTest, WritesInChunksAndSpellsOutLineFeedsAndTabs) {
  struct Case {
    const char *name;
    const char *text;
    Writes writes;
  };
  const Case cases[] = {
      {"tab and line feed", "a\tb\n", {u"a    b\r\n"}},
      {"carriage return passes", "x\ry", {u"x\ry"}},
      {"two line feeds", "\n\n", {u"\r\n\r\n"}},
      {"two-byte sequence is one unit", "\xC3\xA9!", {u"\u00E9!"}},
      {"three-byte sequence is one unit", "\xE2\x82\xAC", {u"\u20AC"}},
      {"nothing", "", {}},
      // A chunk holds 256 units; the line feed's two units may fall on either side.
      {"long text in chunks", nullptr, {std::u16string(255, u'q') + u"\r", u"\n" + std::u16string(44, u'q')}},
  };
  const std::string longText = std::string(255, 'q') + "\n" + std::string(44, 'q');
  for (const Case &c : cases) {
    simfw::ClearConsole();
    ConsolePrint("%a", c.text ? c.text : longText.c_str());
    EXPECT_EQ(simfw::ConsoleWrites(), c.writes) << c.name;
  }
}

TEST_F(ConsolePrintTest, FormatsItsArgumentsAndReportsTheCharacterCount) {
  EXPECT_EQ(ConsolePrint("%d of %a\n", 3, "four"), 10u);
  EXPECT_EQ(simfw::ConsoleText(), "3 of four\r\n");
}

TEST_F(ConsolePrintTest, StopsAtTheFirstZeroUnit) {
  EXPECT_EQ(ConsolePrint("ab%cde", 0), 5u);
  EXPECT_EQ(simfw::ConsoleWrites(), (Writes{u"ab"}));
}

TEST_F(ConsolePrintTest, KeepsAtMost1023Characters) {
  const std::string longText(2000, 'q');
  EXPECT_EQ(ConsolePrint("%a", longText.c_str()), 1023u);
  EXPECT_EQ(simfw::ConsoleText(), std::string(1023, 'q'));

  // A sequence cut by the limit is dropped; the units before it stay.
  simfw::ClearConsole();
  const std::string cut = std::string(1022, 'q') + "\xE2\x82\xAC";
  ConsolePrint("%a", cut.c_str());
  EXPECT_EQ(simfw::ConsoleText(), std::string(1022, 'q'));
}

TEST_F(ConsolePrintTest, SilentWithoutAConsole) {
  simfw::RemoveConsoleOut();
  EXPECT_EQ(ConsolePrint("hidden\n"), 0u);
  EXPECT_TRUE(simfw::ConsoleWrites().empty());

  simfw::Reset();
  simfw::SystemTable()->ConOut = nullptr;
  EXPECT_EQ(ConsolePrint("hidden\n"), 0u);
  EXPECT_TRUE(simfw::ConsoleWrites().empty());
}

// The console belongs to boot services: once they are left, the messages of the last
// stages go nowhere rather than into firmware code that may be gone.
TEST_F(ConsolePrintTest, SilentOnceBootServicesAreLeft) {
  FirmwareRefsForgetBootServices();
  EXPECT_EQ(ConsolePrint("after the exit\n"), 0u);
  EXPECT_TRUE(simfw::ConsoleWrites().empty());
}

}  // namespace
