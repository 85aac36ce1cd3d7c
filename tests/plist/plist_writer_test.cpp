/*
 * Checks the XML that PlistValueToXml makes from a value in the configuration. Most tests go
 * through XmlOf, which parses a small dict with the value under "v", writes that value out and
 * returns the text for comparison. The others cover missing values, failing allocations and
 * reading the text back with Python. The configuration is shared state that stays after a call, so
 * the tests free it between values and TearDown frees the last.
 */
#include <cstdlib>
#include <fstream>

#include "firmware/memory.h"
#include "tests/plist/plist_support.h"

namespace {

class PlistWriterTest : public PlistTest {
 protected:
  void TearDown() override {
    PlistFree(ConfigDictionary);
    ConfigDictionary = nullptr;
    ExpectNothingHeld();
  }
  // The XML of key "v" in a configuration whose value of "v" is valueXml.
  std::string XmlOf(const std::string &valueXml) {
    // A function that returns a value can't use the ASSERT macros, so a failed parse is noted and
    // the code goes on.
    EXPECT_EQ(ParseConfigText("<dict><key>v</key>" + valueXml + "</dict>"), EFI_SUCCESS);
    UINTN length = 0;
    CHAR8 *xml = PlistValueToXml("v", &length);
    if (!xml) return "<null>";
    std::string out(xml);
    // The length leaves out the closing zero.
    EXPECT_EQ(length, out.size());
    PoolFree(xml);
    return out;
  }
};

// The parser keeps entities as written, so "x&lt;y" is held with its '&', and the writer escapes
// that again to "&amp;lt;". Data and dates lose their content and come out as empty tags. Integers
// are written as signed 32-bit values: 4294967295 has its low 32 bits all set and gives -1.
TEST_F(PlistWriterTest, EachKindHasItsForm) {
  struct Case {
    const char *value;
    const char *xml;
  } cases[] = {
      {"<dict><key>a</key><string>x&lt;y</string></dict>", "<dict><key>a</key><string>x&amp;lt;y</string></dict>"},
      // The tag "<y>" inside the content is passed over and ends the text: "x<y".
      {"<dict><key>a</key><string>x<y></string></dict>", "<dict><key>a</key><string>x&lt;y</string></dict>"},
      {"<string>a & b > c</string>", "<string>a &amp; b &gt; c</string>"},
      {"<string></string>", "<string></string>"},
      {"<true/>", "<true/>"},
      {"<false/>", "<false/>"},
      {"<date>2026-12-20T12:00:00Z</date>", "<date/>"},
      {"<data>QUJD</data>", "<data/>"},
      {"<dict/>", "<dict/>"},
      {"<array/>", "<array/>"},
      {"<integer>5</integer>", "<integer>5</integer>"},
      {"<integer>-42</integer>", "<integer>-42</integer>"},
      {"<integer>4294967303</integer>", "<integer>7</integer>"},  // 2^32 + 7: the low 32 bits
      {"<integer>4294967295</integer>", "<integer>-1</integer>"},
      {"<dict><key>k</key><string/></dict>", "<dict><key>k</key></dict>"},
      {"<array><string>a</string><dict><key>n</key><integer>1</integer></dict><array/></array>",
       "<array><string>a</string><dict><key>n</key><integer>1</integer></dict><array/></array>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(XmlOf(c.value), c.xml);
    PlistFree(ConfigDictionary);
    // Without this, the next parse or TearDown would free the same tree again.
    ConfigDictionary = nullptr;
  }
}

TEST_F(PlistWriterTest, MissingKeysAndValuesGiveNothing) {
  UINTN length = 99;
  EXPECT_EQ(PlistValueToXml("v", &length), nullptr);  // no configuration
  // The length was 99, so a missing value must set it to 0, not leave it.
  EXPECT_EQ(length, 0u);
  ASSERT_EQ(ParseConfigText("<dict><key>k</key><string/><key>s</key><string>x</string></dict>"), EFI_SUCCESS);
  EXPECT_EQ(PlistValueToXml("absent", &length), nullptr);
  EXPECT_EQ(PlistValueToXml("k", &length), nullptr);
  EXPECT_EQ(length, 0u);
}

TEST_F(PlistWriterTest, LongTextsGrowTheBufferAsFarAsTheyNeed) {
  const std::string big(5000, 'x');
  EXPECT_EQ(XmlOf("<string>" + big + "</string>"), "<string>" + big + "</string>");
  PlistFree(ConfigDictionary);
  ConfigDictionary = nullptr;
  std::string raw, rawOut;
  // Here the growth comes from escaping: the three characters "a>&" become ten, so 2100 characters
  // held turn into 7000 written.
  for (int i = 0; i < 700; ++i) {
    raw += "a>&";
    rawOut += "a&gt;&amp;";
  }
  EXPECT_EQ(XmlOf("<string>" + raw + "</string>"), "<string>" + rawOut + "</string>");
  PlistFree(ConfigDictionary);
  ConfigDictionary = nullptr;
  std::string list = "<array>", expected = "<array>";
  // Many short pieces in place of one long text, so the buffer has to grow between elements too.
  for (int i = 0; i < 600; ++i) {
    list += "<integer>" + std::to_string(i) + "</integer>";
    expected += "<integer>" + std::to_string(i) + "</integer>";
  }
  EXPECT_EQ(XmlOf(list + "</array>"), expected + "</array>");
}

TEST_F(PlistWriterTest, RunningOutOfMemoryGivesNoTextAndLeaksNothing) {
  std::string list = "<array>";
  for (int i = 0; i < 300; ++i) list += "<string>item " + std::to_string(i) + "</string>";
  ASSERT_EQ(ParseConfigText("<dict><key>v</key>" + list + "</array></dict>"), EFI_SUCCESS);
  // Taken after the parse, because the configuration stays held throughout and must not look like
  // a leak.
  const size_t held = HeldRecords();
  const size_t pool = simfw::LivePoolBlocks();
  CHAR8 *whole = PlistValueToXml("v", nullptr);
  ASSERT_NE(whole, nullptr);
  const std::string expected(whole);
  PoolFree(whole);
  bool completed = false;
  // Each round lets one more allocation succeed, so every allocation the writer makes gets its
  // turn to fail. The first round that returns text ends the loop, and the limit of 64 keeps it
  // finite.
  for (int n = 0; n < 64 && !completed; ++n) {
    simfw::FailAllocationsAfter(n);
    UINTN length = 99;
    CHAR8 *xml = PlistValueToXml("v", &length);
    // Lifts the failure at once, so that it touches nothing but the call being tested.
    simfw::FailAllocationsAfter(-1);
    if (xml) {
      EXPECT_EQ(std::string(xml), expected);
      PoolFree(xml);
      completed = true;
    } else {
      EXPECT_EQ(length, 0u);
    }
    // Both counts must be back to their start whether the call failed or not, so a buffer dropped
    // halfway shows up in the round that lost it.
    EXPECT_EQ(HeldRecords(), held) << "after " << n << " allocations";
    EXPECT_EQ(simfw::LivePoolBlocks(), pool) << "after " << n << " allocations";
  }
  EXPECT_TRUE(completed);
}

// plistlib reads the writer's text back as the values the tree holds.
TEST_F(PlistWriterTest, PythonReadsTheTextAsTheTreeHoldsIt) {
  // Leaves out data and dates, whose content the writer drops. 2147483647 is the largest integer
  // that its 32-bit form keeps.
  const char *value =
      "<dict><key>Match Class</key><string>Block &amp; Storage</string><key>Pairs</key><array><integer>-3</integer>"
      "<true/><false/><string>a<b></string><dict/><array/></array><key>Count</key><integer>2147483647</integer>"
      "<key>Nested</key><dict><key>k&gt;</key><string> blanks </string></dict></dict>";
  ASSERT_EQ(ParseConfigText(std::string("<dict><key>v</key>") + value + "</dict>"), EFI_SUCCESS);
  CHAR8 *xml = PlistValueToXml("v", nullptr);
  ASSERT_NE(xml, nullptr);
  const std::string path = std::string(DIDA_BINARY_DIR) + "/plist_writer_peer.plist";
  {
    // The inner block closes the stream, so the whole file is written before Python opens it.
    std::ofstream out(path, std::ios::binary);
    // The writer gives the bare value, so the header and the plist tag are added here.
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" << xml << "</plist>\n";
  }
  PoolFree(xml);
  const std::string command =
      std::string("python3 ") + DIDA_SOURCE_DIR + "/tests/plist/make_fixtures.py --read " + path + " 2>&1";
  std::string peer;
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char chunk[512];
  // Reads until the script closes its output, which includes its error messages, so that a failing
  // exit status below is reported with its cause.
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) peer.append(chunk, n);
  ASSERT_EQ(pclose(pipe), 0) << peer;
  // Python undoes one level of escaping, which is the writer's own, so "&amp;" in the tree must
  // come back as "&amp;" and not as "&".
  EXPECT_EQ(peer, PlistDump(PlistDictLookup(ConfigDictionary, "v")));
}

}  // namespace
