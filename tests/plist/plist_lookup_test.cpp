/*
 * Checks what the lookup functions answer for values that are present, missing, repeated or of
 * another kind. SetUp parses one text into the shared ConfigDictionary, which PlistGetInteger
 * reads and PlistGetString falls back to when given no list. TearDown frees that tree and expects
 * the pool to hold no nodes or texts. The last test swaps the configuration for others, so it also
 * covers who frees the old one.
 */
#include "plist/plist.h"
#include "tests/plist/plist_support.h"

namespace {

// Holds the awkward cases on purpose: "Name" twice with different kinds, an empty string beside a
// self-closing one that leaves its key without a value, and a string that follows no key.
constexpr const char *kConfig =
    "<dict><key>Kernel Flags</key><string>-v rd=disk0s2</string><key>Timeout</key><integer>-5</integer>"
    "<key>Name</key><integer>7</integer><key>Name</key><string>second</string>"
    "<key>Empty</key><string></string><key>Missing Value</key><string/><key>Flag</key><true/>"
    "<string>not a key</string><key>List</key><array><string>a</string><integer>2</integer><dict/></array>"
    "</dict>";

class PlistLookupTest : public PlistTest {
 protected:
  // The base SetUp must run first, since it records the baseline. If the configuration were parsed
  // before it, its records would count as held from the start and the check in TearDown would
  // fail.
  void SetUp() override {
    PlistTest::SetUp();
    ASSERT_EQ(ParseConfigText(kConfig), EFI_SUCCESS);
    ASSERT_NE(ConfigDictionary, nullptr);
  }
  void TearDown() override {
    PlistFree(ConfigDictionary);
    ConfigDictionary = nullptr;
    ExpectNothingHeld();
  }
};

TEST_F(PlistLookupTest, DictLookupTakesTheFirstEqualKeyExactly) {
  const PlistNode *name = PlistDictLookup(ConfigDictionary, "Name");
  ASSERT_NE(name, nullptr);
  // The lookup returns the value node, not the key. The first "Name" has the integer 7 and the
  // second a string, so the kind tells which one was found.
  EXPECT_EQ(name->kind, PLIST_INTEGER);
  EXPECT_EQ(PlistDictLookup(ConfigDictionary, "name"), nullptr);
  EXPECT_EQ(PlistDictLookup(ConfigDictionary, "Name "), nullptr);
  EXPECT_EQ(PlistDictLookup(ConfigDictionary, "Missing Value"), nullptr);  // the key is there, its value is not
  EXPECT_EQ(PlistDictLookup(ConfigDictionary, "not a key"), nullptr);      // members that are no keys are skipped
  EXPECT_EQ(PlistDictLookup(nullptr, "Name"), nullptr);
  EXPECT_EQ(PlistDictLookup(PlistDictLookup(ConfigDictionary, "List"), "a"), nullptr);  // not a dict
  EXPECT_EQ(PlistDictLookup(ConfigDictionary, nullptr), nullptr);
}

TEST_F(PlistLookupTest, GetStringGivesOnlyStringsWithTheirLength) {
  struct Case {
    const char *key;
    const char *text;
    UINTN length;
  } cases[] = {
      {"Kernel Flags", "-v rd=disk0s2", 13}, {"Empty", "", 0},       {"Timeout", nullptr, 0}, {"Flag", nullptr, 0},
      {"Missing Value", nullptr, 0},         {"Absent", nullptr, 0}, {"Name", nullptr, 0},  // the first "Name" is an
                                                                                            // integer
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    // Starts at 99 so that a length of 0 proves it was written, even when no string is found.
    UINTN length = 99;
    const CHAR8 *viaConfig = PlistGetString(nullptr, c.key, &length);
    EXPECT_EQ(length, c.length);
    // Compares pointers, not contents: both calls must return the same text in the tree, and a
    // null length is accepted.
    EXPECT_EQ(PlistGetString(ConfigDictionary, c.key, nullptr), viaConfig);
    if (c.text) {
      ASSERT_NE(viaConfig, nullptr);
      EXPECT_STREQ(viaConfig, c.text);
    } else {
      EXPECT_EQ(viaConfig, nullptr);
    }
  }
}

TEST_F(PlistLookupTest, GetIntegerReadsTheConfiguration) {
  INT64 value = 99;
  EXPECT_EQ(PlistGetInteger("Timeout", &value), EFI_SUCCESS);
  EXPECT_EQ(value, -5);
  EXPECT_EQ(PlistGetInteger("Kernel Flags", &value), EFI_SUCCESS);  // another kind reads as 0
  EXPECT_EQ(value, 0);
  // Set back to 99 to show that a failed read leaves the caller's value alone, unlike the read of
  // another kind above, which stores 0.
  value = 99;
  EXPECT_EQ(PlistGetInteger("Missing Value", &value), EFI_NOT_FOUND);
  EXPECT_EQ(PlistGetInteger("Absent", &value), EFI_NOT_FOUND);
  EXPECT_EQ(value, 99);
  // Without a place for the value, the call just tells whether the key has one.
  EXPECT_EQ(PlistGetInteger("Timeout", nullptr), EFI_SUCCESS);
}

TEST_F(PlistLookupTest, ArrayCountAndElements) {
  const PlistNode *list = PlistDictLookup(ConfigDictionary, "List");
  ASSERT_EQ(PlistArrayCount(list), 3u);
  EXPECT_STREQ(PlistArrayElement(list, 0)->text, "a");
  EXPECT_EQ(PlistNodeInteger(PlistArrayElement(list, 1)), 2);
  EXPECT_EQ(PlistArrayElement(list, 2)->kind, PLIST_DICT);
  EXPECT_EQ(PlistArrayElement(list, 3), nullptr);
  // A dictionary has children too, but it counts as an array of none.
  EXPECT_EQ(PlistArrayElement(ConfigDictionary, 0), nullptr);
  EXPECT_EQ(PlistArrayCount(ConfigDictionary), 0u);
  EXPECT_EQ(PlistArrayCount(nullptr), 0u);
  EXPECT_EQ(PlistArrayElement(nullptr, 0), nullptr);
}

TEST_F(PlistLookupTest, ReparsingTheConfigurationReplacesAndFreesTheOld) {
  ASSERT_EQ(ParseConfigText("<dict><key>Other</key><string>x</string></dict>"), EFI_SUCCESS);
  EXPECT_EQ(PlistGetString(nullptr, "Kernel Flags", nullptr), nullptr);
  EXPECT_STREQ(PlistGetString(nullptr, "Other", nullptr), "x");
  // "Other" and "x" are the two texts left; more would mean that the old configuration was still
  // held.
  EXPECT_EQ(PlistGetPoolStats().internedTexts, 2u);
  // A failed parse leaves no configuration at all.
  EXPECT_EQ(ParseConfigText("<dict><key>Other</key>"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ConfigDictionary, nullptr);
  // The nodes built before the parse failed have gone back as well.
  EXPECT_EQ(PlistGetPoolStats().nodesInUse, 0u);
  EXPECT_EQ(PlistGetString(nullptr, "Other", nullptr), nullptr);
  EXPECT_EQ(PlistGetInteger("Timeout", nullptr), EFI_NOT_FOUND);
}

}  // namespace
