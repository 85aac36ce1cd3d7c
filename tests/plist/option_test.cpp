/*
 * Checks how a named option is looked up in a command line, and how the configuration serves as a
 * second source. A table drives the plain lookup, whose result is a pointer into the line with a
 * separate length, not a copy. The fallback tests parse a small configuration into the shared
 * ConfigDictionary before each test and free it afterwards.
 */
#include "plist/options.h"

#include <cstring>

#include "tests/plist/plist_support.h"

namespace {

struct OptionCase {
  const char *commandLine;
  const char *name;
  // An empty string means that the option is present without a value, which differs from not
  // found.
  const char *value;  // nullptr: not found
};

// Names match whole and without regard to case, and the first of two equal entries wins. The name
// asked for ends at '=' or white space, so "rd whatever" looks up "rd".
const OptionCase kCases[] = {
    {"-v rd=disk0s2", "-v", ""},
    {"-v rd=disk0s2", "rd", "disk0s2"},
    {"-v rd=disk0s2", "disk0s2", nullptr},  // a value is no entry
    {"msg=\"a b\" -s", "msg", "a b"},
    {"msg=\"a b\" -s", "-s", ""},
    {"a=\"x y\" b=1", "b", "1"},  // the scan resumes after a closing quote
    {"a=\"x y\" b=1", "a", "x y"},
    {"\"rd\"=x", "rd", "x"},
    {"\"r d\"=x", "r d", "x"},
    {"\"rd\" -v", "rd", ""},
    {"k=\"unterminated", "k", "unterminated"},
    {"Rd=x", "rd", "x"},
    {"rd=x", "RD", "x"},
    {"rdx=1", "rd", nullptr},
    {"rd", "rdx", nullptr},
    {"rd=", "rd", ""},
    {"rd=a rd=b", "rd", "a"},
    {"\t-v\r\n-s  ", "-s", ""},
    {"  ", "rd", nullptr},
    {"", "rd", nullptr},
    {"a=b=c", "a", "b"},  // an unquoted '=' ends the value
    {"a=b=c", "c", nullptr},
    {"x=1 rd=2", "rd=", "2"},  // a name may carry its '='
    {"x=1 rd=2", "rd whatever", "2"},
    {"\"\" rd=1", "rd", "1"},
    {"= rd=1", "rd", "1"},
};

TEST(OptionTest, CommandLineCases) {
  for (const OptionCase &c : kCases) {
    SCOPED_TRACE(std::string("'") + c.commandLine + "' / '" + c.name + "'");
    // Starts at a value no case expects, so a failed lookup must really set it to zero.
    UINTN length = 99;
    const CHAR8 *value = FindCommandLineOption(c.commandLine, c.name, &length);
    if (!c.value) {
      EXPECT_EQ(value, nullptr);
      EXPECT_EQ(length, 0u);
      continue;
    }
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(value, length), c.value);
    const size_t lineLength = std::strlen(c.commandLine);
    // The value must lie inside the line itself, its end included.
    EXPECT_GE(value, c.commandLine);
    EXPECT_LE(value + length, c.commandLine + lineLength);
  }
}

TEST(OptionTest, ValueOfANameAloneStartsJustPastTheName) {
  const char *line = " -v rd=x";
  UINTN length = 99;
  // The space and "-v" take offsets 0 to 2, so the empty value points at offset 3.
  EXPECT_EQ(FindCommandLineOption(line, "-v", &length), line + 3);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(FindCommandLineOption(nullptr, "-v", &length), nullptr);
  EXPECT_EQ(FindCommandLineOption(line, nullptr, nullptr), nullptr);
}

class OptionConfigTest : public PlistTest {
 protected:
  void SetUp() override {
    PlistTest::SetUp();
    ASSERT_EQ(ParseConfigText("<dict><key>rd</key><string>from-config</string><key>slide</key><integer>3</integer>"
                              "</dict>"),
              EFI_SUCCESS);
  }
  void TearDown() override {
    // The pointer is shared between tests and must not outlive its tree. The tree has to go before
    // the check that nothing is held.
    PlistFree(ConfigDictionary);
    ConfigDictionary = nullptr;
    ExpectNothingHeld();
  }
};

TEST_F(OptionConfigTest, GetOptionValueFallsBackToTheConfiguration) {
  UINTN length = 99;
  EXPECT_EQ(GetOptionValue(nullptr, "rd", &length, false), nullptr);
  EXPECT_EQ(length, 0u);
  const CHAR8 *value = GetOptionValue(nullptr, "rd", &length, true);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(std::string(value, length), "from-config");
  // An entry on the command line wins over the configuration.
  value = GetOptionValue("-v rd=line", "rd", &length, true);
  EXPECT_EQ(std::string(value, length), "line");
  value = GetOptionValue("-v", "rd", &length, true);
  EXPECT_EQ(std::string(value, length), "from-config");
  EXPECT_EQ(GetOptionValue("-v", "rd", &length, false), nullptr);
  EXPECT_EQ(GetOptionValue("-v", "slide", &length, true), nullptr);  // not a string
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(GetOptionValue("-v", "absent", nullptr, true), nullptr);
}

}  // namespace
