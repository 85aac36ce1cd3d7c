/*
 * Checks which tree the parser builds from a text, when it refuses one, and how nodes and texts
 * are shared and given back. A table of short texts is run through ParsePlistText and compared as
 * dumps, and the tests after it look at the pool's counts and at text pointers. They parse into
 * roots of their own and leave ConfigDictionary alone, so each test frees its trees itself. The
 * order of freeing and counting matters, as a shared text stays until the last tree using it is
 * freed.
 */
#include <string>
#include "tests/plist/plist_support.h"

namespace {

// One text and the tree it must give. The dump has a line for each node, indented two blanks per
// level, with a key's value one level below its key.
struct ParseCase {
  const char *name;
  const char *text;
  // The dump also shows where a value landed. In the case with "moved", the unknown tag ends the
  // inner dict, so "moved" joins the outer one. The inner closing tag then ends the outer dict,
  // and "after" is not read at all.
  const char *dump;  // nullptr: the parse fails with no root
};

// Some expected values follow from the arithmetic. 18446744073709551617 is 2^64 + 1 and wraps to
// 1. In Base64, "Q!JD" has the values 16, 0, 9 and 3, as an unknown character counts as 0, and
// these 24 bits make 40 02 43. "QQ" has 12 bits and gives one byte, while "Q" has 6 and gives
// none. "QQ==" gives three bytes because each '=' adds six zero bits.
const ParseCase kCases[] = {
    {"header lines and the plist tag are passed over",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Dadoz//DTD PLIST 1.0//EN\" "
     "\"x.dtd\">\n<plist version=\"1.0\">\n<dict>\n\t<key>a</key>\n\t<string>b</string>\n</dict>\n</plist>\n",
     "dict\n  key a\n    string b\n"},
    {"a plist tag in capitals is passed over too", "<PLIST VERSION=\"1.0\"><dict><key>a</key><true/></dict></PLIST>",
     "dict\n  key a\n    true\n"},
    {"an array before the first dict is discarded",
     "<array><string>x</string><dict><key>in</key><true/></dict></array><dict><key>k</key><false/></dict>",
     "dict\n  key k\n    false\n"},
    {"the first dict is the root, later ones are not read", "<dict><key>1</key><true/></dict><dict><key>2</key></dict>",
     "dict\n  key 1\n    true\n"},
    {"text between tags is skipped", "junk <dict>junk<key>a</key> junk <true/>junk</dict>",
     "dict\n  key a\n    true\n"},
    {"no dict at all", "<array><string>x</string></array><string>y</string>", nullptr},
    {"empty text", "", nullptr},
    {"equal keys are both kept in order", "<dict><key>A</key><string>x</string><key>A</key><string>y</string></dict>",
     "dict\n  key A\n    string x\n  key A\n    string y\n"},
    {"entities are not decoded", "<dict><key>s</key><string>a &amp; b</string></dict>",
     "dict\n  key s\n    string a &amp; b\n"},
    {"blanks at both ends stay", "<dict><key> k </key><string>\tv \n</string></dict>",
     "dict\n  key  k \n    string \\x09v \\x0a\n"},
    {"integers are decimal with sign, up to the first non-digit",
     "<dict><key>a</key><integer> -42</integer><key>b</key><integer>0x1F</integer><key>c</key><integer>+7</integer>"
     "<key>d</key><integer>12abc</integer><key>e</key><integer></integer>"
     "<key>f</key><integer>18446744073709551617</integer><key>g</key><integer>-9223372036854775808</integer></dict>",
     "dict\n  key a\n    integer -42\n  key b\n    integer 0\n  key c\n    integer 7\n  key d\n    integer 12\n"
     "  key e\n    integer 0\n  key f\n    integer 1\n  key g\n    integer -9223372036854775808\n"},
    {"data is Base64 with '=' worth a zero byte",
     "<dict><key>abc</key><data>QUJD</data><key>pad</key><data>QQ==</data><key>blanks</key><data>Q\nUJ D</data>"
     "<key>empty</key><data></data><key>two</key><data>QQ</data><key>one</key><data>Q</data>"
     "<key>odd</key><data>Q!JD</data><key>long</key><data>QUJDREVG\n\tR0g=</data></dict>",
     "dict\n  key abc\n    data 414243\n  key pad\n    data 410000\n  key blanks\n    data 414243\n"
     "  key empty\n    data \n  key two\n    data 41\n  key one\n    data \n  key odd\n    data 400243\n"
     "  key long\n    data 414243444546474800\n"},
    {"dates keep no value", "<dict><key>d</key><date>2026-12-20T12:00:00Z</date><key>n</key><true/></dict>",
     "dict\n  key d\n    date\n  key n\n    true\n"},
    {"booleans and empty collections",
     "<dict><key>t</key><true/><key>f</key><false/><key>d</key><dict/>"
     "<key>a</key><array/></dict>",
     "dict\n  key t\n    true\n  key f\n    false\n  key d\n    dict\n  key a\n    array\n"},
    {"nested collections",
     "<dict><key>a</key><array><integer>1</integer><dict><key>b</key><string>c</string></dict><array/></array>"
     "<key>z</key><string>end</string></dict>",
     "dict\n  key a\n    array\n      integer 1\n      dict\n        key b\n          string c\n      array\n"
     "  key z\n    string end\n"},
    {"an empty string element leaves the key without a value",
     "<dict><key>k</key><string/><key>next</key><true/></dict>", "dict\n  key k\n  key next\n    true\n"},
    {"an unknown element ends the dict at its tag", "<dict><real>1.5</real><key>b</key><true/></dict>", "dict\n"},
    {"the rest after an unknown element is read at the enclosing level",
     "<dict><key>outer</key><dict><key>x</key><true/><real/><key>moved</key><true/></dict>"
     "<key>after</key><false/></dict>",
     "dict\n  key outer\n    dict\n      key x\n        true\n  key moved\n    true\n"},
    {"a closing tag left behind by an unknown element ends the enclosing dict as well",
     "<dict><key>outer</key><dict><key>x</key><true/><real>1</real><key>lost</key><true/></dict>"
     "<key>after</key><false/></dict>",
     "dict\n  key outer\n    dict\n      key x\n        true\n"},
    {"an unknown tag as a key's value leaves the key without one",
     "<dict><key>r</key><real>2</real><key>lost</key><true/></dict>", "dict\n  key r\n"},
    {"only the self-closing booleans are known", "<dict><key>t</key><true></true><key>u</key><true/></dict>",
     "dict\n  key t\n"},
    {"a dict tag with a blank is not a dict", "<dict ><key>a</key></dict><dict><key>b</key><true/></dict>",
     "dict\n  key b\n    true\n"},
    {"a comment ends the dict", "<dict><key>a</key><true/><!-- note --><key>b</key><true/></dict>",
     "dict\n  key a\n    true\n"},
    {"the first closing tag ends an element; nesting is not counted",
     "<dict><key>s</key><string>a<string>b</string>c</string><key>n</key><true/></dict>",
     "dict\n  key s\n    string a<string\n"},
    {"UTF-8 text is kept as bytes", "<dict><key>\xc3\xa9</key><string>\xe2\x82\xac</string></dict>",
     "dict\n  key \\xc3\\xa9\n    string \\xe2\\x82\\xac\n"},
    {"unterminated dict", "<dict><key>a</key><string>x</string>", nullptr},
    {"key with nothing after it", "<dict><key>a</key>", nullptr},
    {"unterminated string", "<dict><key>a</key><string>x</dict>", nullptr},
    {"unterminated key", "<dict><key>a</dict>", nullptr},
    {"tag without its '>'", "<dict", nullptr},
    {"unterminated data", "<dict><key>a</key><data>QUJD", nullptr},
    {"unterminated integer inside an array", "<dict><key>a</key><array><integer>1</array></dict>", nullptr},
    {"a key directly before the closing tag takes that tag as its value", "<dict><key>a</key></dict>", nullptr},
};

class PlistParseTest : public PlistTest {};

TEST_F(PlistParseTest, CasesGiveTheirTreesOrFail) {
  for (const ParseCase &c : kCases) {
    SCOPED_TRACE(c.name);
    ParsedList parsed = ParsePlistText(c.text);
    if (c.dump) {
      // A failed assertion leaves the whole test, so the cases after it don't run; the trace names
      // the one that stopped it.
      ASSERT_EQ(parsed.status, EFI_SUCCESS);
      ASSERT_NE(parsed.root, nullptr);
      EXPECT_EQ(PlistDump(parsed.root), c.dump);
      // The root must stand alone: an array dropped before it or a second dict after it must not
      // be linked on as a sibling.
      EXPECT_EQ(parsed.root->next, nullptr);
    } else {
      EXPECT_EQ(parsed.status, EFI_INVALID_PARAMETER);
      EXPECT_EQ(parsed.root, nullptr);
    }
    // For a refused text the root is null, so the check that follows shows that the parser itself
    // gave back what it had built before failing.
    PlistFree(parsed.root);
    ExpectNothingHeld(c.name);
  }
}

TEST_F(PlistParseTest, NullBufferFailsAndClearsTheRoot) {
  // Starts as a pointer that is not null, so that finding null afterwards proves the parser
  // cleared it.
  PlistNode *root = reinterpret_cast<PlistNode *>(1);
  EXPECT_EQ(PlistParse(nullptr, &root), EFI_INVALID_PARAMETER);
  EXPECT_EQ(root, nullptr);
}

TEST_F(PlistParseTest, TheTreeOutlivesTheBuffer) {
  std::vector<char> buffer;
  const std::string text = "<dict><key>name</key><string>value</string></dict>";
  buffer.assign(text.begin(), text.end());
  // The parser is given no length, so the text has to end with a zero.
  buffer.push_back(0);
  PlistNode *root = nullptr;
  ASSERT_EQ(PlistParse(buffer.data(), &root), EFI_SUCCESS);
  // Overwrites the text and then gives up its storage. A node still pointing into the buffer would
  // show X's in the dump or read released memory.
  std::fill(buffer.begin(), buffer.end(), 'X');
  buffer.clear();
  buffer.shrink_to_fit();
  EXPECT_EQ(PlistDump(root), "dict\n  key name\n    string value\n");
  PlistFree(root);
  ExpectNothingHeld();
}

TEST_F(PlistParseTest, EqualTextsAreSharedAcrossListsAndReleasedWithTheLast) {
  ParsedList a = ParsePlistText("<dict><key>k</key><string>shared</string><key>shared</key><string>k</string></dict>");
  ParsedList b = ParsePlistText("<dict><key>k</key><string>other</string></dict>");
  ASSERT_EQ(a.status, EFI_SUCCESS);
  ASSERT_EQ(b.status, EFI_SUCCESS);
  EXPECT_EQ(PlistGetPoolStats().internedTexts, 3u);  // "k", "shared", "other"
  // Equal pointers, not just equal contents: the two lists use one stored copy of "k".
  EXPECT_EQ(a.root->child->text, b.root->child->text);
  // The second pointer is the string value under the key "shared", so keys and strings draw on the
  // same store.
  EXPECT_EQ(a.root->child->text, a.root->child->next->child->text);
  PlistFree(a.root);
  // Just "shared" goes, as the first list alone used it. "k" is still needed by the second list,
  // which leaves "k" and "other".
  EXPECT_EQ(PlistGetPoolStats().internedTexts, 2u);
  EXPECT_STREQ(b.root->child->text, "k");
  PlistFree(b.root);
  ExpectNothingHeld();
}

// Thousands of distinct texts spread over many hash chains (and a grown table): each is still
// found again, shared by a second list, released one list at a time, and the table goes
// back with the last text.
TEST_F(PlistParseTest, ManyDistinctTextsAreSharedAndReleasedLikeFew) {
  // The keys are all different, while the values run from v0 to v6 and repeat, so a list has 10000
  // + 7 distinct texts.
  constexpr int kKeys = 10000;
  std::string text = "<dict>";
  for (int i = 0; i < kKeys; ++i)
    text += "<key>key" + std::to_string(i) + "</key><string>v" + std::to_string(i % 7) + "</string>";
  text += "</dict>";
  ParsedList a = ParsePlistText(text);
  ParsedList b = ParsePlistText(text);
  ASSERT_EQ(a.status, EFI_SUCCESS);
  ASSERT_EQ(b.status, EFI_SUCCESS);
  // Two lists are alive, yet the count is that of one, because the second parse found each text
  // already stored.
  EXPECT_EQ(PlistGetPoolStats().internedTexts, static_cast<size_t>(kKeys + 7));
  const PlistNode *ka = a.root->child, *kb = b.root->child;
  for (int i = 0; i < kKeys; ++i, ka = ka->next, kb = kb->next) {
    // Both lists must reach all the keys; a shorter one would end in null here instead of being
    // read past its end.
    ASSERT_TRUE(ka && kb);
    // Asserted so that the loop stops at the first mismatch and does not report thousands.
    ASSERT_EQ(ka->text, kb->text) << i;
    ASSERT_EQ(ka->child->text, kb->child->text) << i;
  }
  // 9999 = 7 * 1428 + 3, hence "v3". Below, 4321 = 7 * 617 + 2 gives "v2".
  EXPECT_STREQ(PlistGetString(a.root, "key9999", nullptr), "v3");
  PlistFree(a.root);
  // Unchanged after the first list is freed, since the second still uses every one of these texts.
  EXPECT_EQ(PlistGetPoolStats().internedTexts, static_cast<size_t>(kKeys + 7));
  EXPECT_STREQ(PlistGetString(b.root, "key4321", nullptr), "v2");
  PlistFree(b.root);
  ExpectNothingHeld();
  // The same texts once more, on the tables left behind.
  ParsedList c = ParsePlistText(text);
  ASSERT_EQ(c.status, EFI_SUCCESS);
  // The same count as before shows that nothing from the freed lists was left to be counted or
  // found twice.
  EXPECT_EQ(PlistGetPoolStats().internedTexts, static_cast<size_t>(kKeys + 7));
  PlistFree(c.root);
  ExpectNothingHeld();
}

TEST_F(PlistParseTest, NodesBeyondOneBlockComeFromASecondAndAreReused) {
  std::string text = "<dict>";
  // Each round adds two nodes, a key and its integer, so with the dict itself the list needs 2 *
  // 2500 + 1 = 5001.
  for (int i = 0; i < 2500; ++i)
    text += "<key>k" + std::to_string(i) + "</key><integer>" + std::to_string(i) + "</integer>";
  text += "</dict>";
  ParsedList first = ParsePlistText(text);
  ASSERT_EQ(first.status, EFI_SUCCESS);
  // SetUp already took the first block, so this parse adds one more.
  EXPECT_EQ(PlistGetPoolStats().nodeBlocks, 2u);
  EXPECT_EQ(PlistGetPoolStats().nodesInUse, 5001u);
  PlistFree(first.root);
  ParsedList second = ParsePlistText(text);
  ASSERT_EQ(second.status, EFI_SUCCESS);
  // Still two blocks: the second parse, which needs as many nodes as the first, was served from
  // the freed ones.
  EXPECT_EQ(PlistGetPoolStats().nodeBlocks, 2u);
  // Walks to the last key to show that reused nodes are linked in the right order and carry the
  // new values.
  const PlistNode *last = second.root->child;
  while (last->next) last = last->next;
  EXPECT_STREQ(last->text, "k2499");
  EXPECT_EQ(PlistNodeInteger(last->child), 2499);
  PlistFree(second.root);
  ExpectNothingHeld();
}

}  // namespace
